// Peak heap held by the whole-file readers per byte of the file they read.
// The readers check a file's size times a fixed figure against the memory
// there is before reading it (adapters/files read_file); this program measures
// that figure on dense files, where what a reader builds outweighs the text
// most (short rows, short cells, short JSON values), and on plainer ones.
//
//   bench_reader_peak [rows]     (default 200000)
//
// Prints one line per case: the reader, the file's bytes, the peak bytes
// allocated while it ran, and their ratio.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "adapters/dataset/channels.hpp"
#include "adapters/dataset/events_tsv.hpp"
#include "adapters/dataset/participants.hpp"
#include "adapters/dataset/spec.hpp"
#include "adapters/dataset/tsv.hpp"
#include "application/pipeline/decode.hpp"

namespace {

// g_current is the heap held through the replaced operators; g_peak is the highest value it has
// reached since measure last reset it.
std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

// A zero-byte request becomes 1 byte so malloc returns a real block. The usable size is counted
// rather than the requested size, so allocator rounding is included.
void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  // compare_exchange_weak reloads `peak` on failure, so the loop ends once `now` is stored or
  // another thread has stored something at least as large.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

// Subtracts the same usable size that counted added, so the two stay balanced.
void uncounted(void* p) {
  if (p == nullptr) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Only these forms are replaced; allocations through the aligned forms of new are not counted.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace fs = std::filesystem;

// The peak is taken relative to what was held on entry. Example: with 1 MB held, a 2 MB file and a
// peak of 11 MB, the line shows 10 MB and a ratio of 5.00.
template <class F>
void measure(const char* name, const fs::path& file, F&& read) {
  const auto bytes = static_cast<double>(fs::file_size(file));
  const std::size_t base = g_current.load();
  g_peak.store(base);
  read();
  const auto peak = static_cast<double>(g_peak.load() - base);
  std::printf("%-34s %12.0f bytes  peak %14.0f  ratio %6.2f\n", name, bytes, peak, peak / bytes);
}

fs::path write(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path file = dir / name;
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  // The process id keeps concurrent runs from sharing a folder.
  const fs::path dir = fs::temp_directory_path() / ("reader_peak_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  namespace ds = quorvane_dataset;

  {
    std::string dense = "onset\tduration\ttrial_type\n", plain = dense;
    for (std::size_t i = 0; i < rows; ++i) {
      // Six bytes per dense row, against rows such as "12.125\t0.5\tgo\n" in the plain file.
      dense += "0\t0\ta\n";
      plain += std::to_string(i) + ".125\t0.5\tgo\n";
    }
    for (const auto& [name, text] : {std::pair{"events, rows of 6 bytes", dense}, {"events, plain rows", plain}}) {
      // Both event cases overwrite the same events.tsv.
      const fs::path file = write(dir, "events.tsv", text);
      measure(name, file, [&] { (void)ds::events_tsv::read(file, "trial_type"); });
    }
  }
  {
    std::string names, tsv = "name\tx\ty\n";
    for (std::size_t i = 0; i < rows; ++i) {
      names += std::to_string(i) + "\n";
      tsv += std::to_string(i) + "\t1\t2\n";
    }
    // The names file is measured twice: as a channel table and as a plain labels file.
    const fs::path a = write(dir, "names.txt", names);
    measure("channels, names", a, [&] { (void)ds::channels::read_table(a, ds::TableFormat::Names); });
    const fs::path b = write(dir, "channels.tsv", tsv);
    measure("channels, tsv with two tag columns", b, [&] { (void)ds::channels::read_table(b, ds::TableFormat::Tsv); });
    // A labels file: the text, its lines and one name per line.
    measure("labels file", a, [&] {
      auto text = ds::tsv::read_text(a);
      std::vector<std::string> list;
      for (std::string_view line : ds::tsv::content_lines(text.value())) list.emplace_back(ds::tsv::trim(line));
    });
  }
  {
    // The wide file has 50 columns but only rows/25 data rows, so 8000 at the default 200000 rows.
    std::string narrow = "participant_id\tage\n", wide = "participant_id";
    for (int c = 0; c < 50; ++c) wide += "\tc" + std::to_string(c);
    wide += "\n";
    for (std::size_t i = 0; i < rows; ++i) {
      narrow += std::to_string(i) + "\t1\n";
      if (i < rows / 25) {
        wide += std::to_string(i);
        for (int c = 0; c < 50; ++c) wide += "\t1";
        wide += "\n";
      }
    }
    for (const auto& [name, text] :
         {std::pair{"participants, one column", narrow}, {"participants, fifty columns", wide}}) {
      const fs::path file = write(dir, "participants.tsv", text);
      ds::ParticipantsSpec spec;
      ds::ParticipantTable table;
      // The path is relative; read_participants is given `dir` and finds the file written above.
      table.path = "participants.tsv";
      spec.tables.push_back(table);
      measure(name, file, [&] { (void)ds::read_participants(dir, spec); });
    }
  }
  {
    // Single-character values make the parsed nodes outweigh the text: ",0" is two bytes per array
    // element.
    std::string numbers = "[", members = "{";
    for (std::size_t i = 0; i < rows; ++i) {
      numbers += i == 0 ? "0" : ",0";
      members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    }
    numbers += "]";
    members += "}";
    for (const auto& [name, text] : {std::pair{"JSON, array of 0", numbers}, {"JSON, object of short members", members}}) {
      const fs::path file = write(dir, "doc.json", text);
      measure(name, file, [&] {
        auto read = ds::tsv::read_text(file);
        auto node = quorvane_pipeline::parse_json_text(read.value());
        (void)quorvane_pipeline::node_to_json(node.value());
      });
    }
  }
  {
    // The array of empty strings has one entry per row, every entry of which is just two quote
    // characters plus a comma.
    std::string toml = "root = \".\"\n[[input]]\nname = \"a\"\npattern = \"{subject}.h5\"\nformat = \"hdf5\"\n"
                       "dataset = \"d\"\nsampling_rate_hz = 1\n[filter]\nsubject = [";
    for (std::size_t i = 0; i < rows; ++i) toml += i == 0 ? "\"\"" : ",\"\"";
    toml += "]\n";
    const fs::path file = write(dir, "dataset.toml", toml);
    measure("TOML, array of empty strings", file, [&] {
      auto read = ds::tsv::read_text(file);
      (void)ds::DatasetSpec::from_toml(read.value());
    });
  }
  // Removes every file written above along with the folder.
  fs::remove_all(dir);
  return 0;
}
