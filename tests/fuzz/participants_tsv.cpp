// Participants tables: the same file read as two tables of one section (ids
// as "sub-{subject}" and as "{subject}", the second with prefixed columns),
// joined by subject.
#include <cstddef>
#include <cstdint>

#include "adapters/dataset/participants.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file("participants.tsv", data, size);
  quorvane_dataset::ParticipantsSpec spec;
  quorvane_dataset::ParticipantTable first;
  first.path = "participants.tsv";
  first.id_pattern = "sub-{subject}";
  first.missing = {"-"};
  quorvane_dataset::ParticipantTable second;
  second.path = "participants.tsv";
  second.prefix = "b_";
  spec.tables = {first, second};
  auto participants = quorvane_dataset::read_participants(fuzz::scratch_dir(), spec);
  (void)participants;
  return 0;
}
