// Writes a Zarr store holding one artifact of every kind (and one large
// series) into the folder given on the command line, with "fixtures.json"
// naming the key of each, for the interoperability test that reads the store
// with zarr-python (tests/python/test_zarr_store.py).
#include <cstdio>
#include <fstream>

#include "adapters/store-zarr/zarr_store.hpp"
#include "sample_artifacts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarr_fixtures FOLDER\n");
    return 2;
  }
  using namespace quorvane_pipeline;
  auto opened = quorvane_store_zarr::ZarrStore::open(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto store = opened.value();
  std::vector<std::pair<std::string, ArtifactPtr>> named;
  for (const auto& artifact : quorvane_test::sample_artifacts()) {
    named.emplace_back(std::string(kind_name(artifact->kind())), artifact);
  }
  named.emplace_back("series_large", Artifact::make(quorvane_test::sample_series(64, 10000)));
  Json index = Json::object();
  for (const auto& [name, artifact] : named) {
    const ArtifactKey key = ArtifactKey::from_bytes("fixture " + name);
    auto put = store->put(key, artifact);
    if (!put.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), put.error().display().c_str());
      return 1;
    }
    index[name] = key.text();
  }
  std::ofstream(std::filesystem::path(argv[1]) / "fixtures.json") << to_pretty_json(index);
  return 0;
}
