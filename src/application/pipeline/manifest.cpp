/*
 * Converts run manifests and step records to ordered JSON values and reads them back from decoded
 * nodes. Writing builds each record member by member in a fixed order and turns key maps into
 * objects of key texts. Reading gives read_record a field list and a callback that fills one field
 * per index. from_json runs that decoder over JSON text.
 */
#include "application/pipeline/manifest.hpp"

namespace quorvane_pipeline {

using quorvane_base::Err;

namespace {

// std::map iterates in byte order of the names, so the object's members come out sorted.
Json key_map(const std::map<std::string, ArtifactKey>& keys) {
  Json out = Json::object();
  for (const auto& [name, key] : keys) out[name] = key.text();
  return out;
}

Decoded<std::map<std::string, ArtifactKey>> read_key_map(const Node& node) {
  return read_map<ArtifactKey>(node, [](const Node& n) -> Decoded<ArtifactKey> {
    // Key texts are kept as they stand; nothing checks their length or digits.
    QV_TRY(std::string text, read_string(n));
    return ArtifactKey::from_text(std::move(text));
  });
}

}  // namespace

Json StepRecord::to_json_value() const {
  Json out = Json::object();
  out["id"] = id;
  out["op"] = op;
  out["op_version"] = op_version;
  out["params"] = params;
  out["inputs"] = key_map(inputs);
  out["outputs"] = key_map(outputs);
  out["cached"] = cached;
  out["stored"] = stored;
  out["seconds"] = seconds;  // written as null when not finite
  return out;
}

Decoded<StepRecord> StepRecord::decode(const Node& node) {
  // The field positions here are the case numbers in the switch below, so the two must change
  // together. stored is the only field marked false, and when it is absent its default of true
  // stays.
  static const RecordShape shape{"StepRecord",
                                 {{"id", true},
                                  {"op", true},
                                  {"op_version", true},
                                  {"params", true},
                                  {"inputs", true},
                                  {"outputs", true},
                                  {"cached", true},
                                  {"stored", false},
                                  {"seconds", true}},
                                 true};
  StepRecord r;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(r.id, read_string(value)); break; }
      case 1: { QV_TRY(r.op, read_string(value)); break; }
      case 2: { QV_TRY(r.op_version, read_string(value)); break; }
      case 3: { QV_TRY(r.params, read_any_json(value)); break; }
      case 4: { QV_TRY(r.inputs, read_key_map(value)); break; }
      case 5: { QV_TRY(r.outputs, read_key_map(value)); break; }
      case 6: { QV_TRY(r.cached, read_bool(value)); break; }
      case 7: { QV_TRY(r.stored, read_bool(value)); break; }
      // The default case is index 8, seconds.
      default: { QV_TRY(r.seconds, read_f64(value)); break; }
    }
    return {};
  }));
  return r;
}

Json RunManifest::to_json_value() const {
  Json out = Json::object();
  out["pipeline"] = pipeline;
  out["quorvane_version"] = quorvane_version;
  out["inputs"] = key_map(inputs);
  out["steps"] = Json::array();
  // Step records are written in the order the vector holds them.
  for (const StepRecord& s : steps) out["steps"].push_back(s.to_json_value());
  return out;
}

std::string RunManifest::to_json() const { return to_pretty_json(to_json_value()); }

// insert_or_assign lets a later record with the same step id and output name replace an earlier
// key.
std::map<std::string, ArtifactKey> RunManifest::outputs() const {
  std::map<std::string, ArtifactKey> out;
  for (const StepRecord& s : steps)
    for (const auto& [name, key] : s.outputs) out.insert_or_assign(s.id + "." + name, key);
  return out;
}

Decoded<RunManifest> RunManifest::decode(const Node& node) {
  static const RecordShape shape{
      "RunManifest", {{"pipeline", true}, {"quorvane_version", true}, {"inputs", true}, {"steps", true}}, true};
  RunManifest m;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    switch (field) {
      case 0: { QV_TRY(m.pipeline, read_string(value)); break; }
      case 1: { QV_TRY(m.quorvane_version, read_string(value)); break; }
      case 2: { QV_TRY(m.inputs, read_key_map(value)); break; }
      // The default case is index 3, steps, each decoded by StepRecord::decode.
      default: { QV_TRY(m.steps, read_sequence<StepRecord>(value, StepRecord::decode)); break; }
    }
    return {};
  }));
  return m;
}

quorvane_base::Result<RunManifest, std::string> RunManifest::from_json(std::string_view text) {
  return decode_json_text<RunManifest>(text, RunManifest::decode);
}

}  // namespace quorvane_pipeline
