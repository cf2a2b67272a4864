#pragma once
// Running the HDF5 library in a process apart: read_series starts the reader
// program (quorvane-hdf5-reader) for each call, hands it the file (opened
// here, once) and the dataset name, and takes back either its refusal or the
// values, which the reader writes straight into shared memory. The library crashes, over-reads
// or loops on some damaged files; in the reader that costs the one read, never
// the caller. The reader runs under an address-space limit and a time limit,
// and is killed and reaped before the call returns, whatever happened.
//
// The conversation itself is described in reader_protocol.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "adapters/hdf5/hdf5.hpp"
#include "domain/base/result.hpp"

namespace quorvane_hdf5 {

// The HDF5 file of one read, opened once by the parent: the reader process
// is handed this descriptor (and opens no file by name), and values that lie
// in the file as they are are read from it. Its size and modification time
// as opened are kept, so that a read can tell that the file changed under it.
class OpenedFile {
 public:
  // Opens `path` for reading; its refusal (Hdf5Error::Open, the reason
  // check_regular_file gives) when it cannot be opened or is not a regular
  // file. Never waits on a FIFO.
  static quorvane_base::Result<OpenedFile, Hdf5Error> open(const std::filesystem::path& path);

  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;
  ~OpenedFile();

  int fd() const noexcept { return fd_; }
  // The path as the user gave it, as text: every message names the file so.
  const std::string& text() const noexcept { return text_; }
  // Its size now; nothing when the system cannot tell.
  std::optional<std::uint64_t> size_now() const;
  // Nothing while the file has the size and modification time it had when
  // opened, and at least `end_of_allocation` bytes (the end of what the
  // library reads); otherwise the refusal (changed_while_read).
  std::optional<std::string> changed(std::uint64_t end_of_allocation) const;

 private:
  OpenedFile(int fd, std::string text) noexcept : fd_(fd), text_(std::move(text)) {}
  int fd_;
  std::string text_;
  std::uint64_t size_ = 0;
  std::int64_t mtime_seconds_ = 0;
  std::int64_t mtime_nanoseconds_ = 0;
};

// The reason of a read whose file changed while it was read (`file`: the
// path as text): its size or modification time, a short read, or a name
// that no longer leads to the file opened.
std::string changed_while_read(const std::string& file);

// The values of a read, rows x cols doubles in row-major order: the shared
// memory the reader process filled, or the HDF5 file itself from byte
// `start`, when they lie there as they are. The file is closed (the memory
// released) with this object.
class StoredValues {
 public:
  // Values the reader wrote into the shared memory file `memory` (owned).
  StoredValues(std::uint64_t rows, std::uint64_t cols, int memory) noexcept;
  // Values taken from the HDF5 file itself, whose end of allocation (as the
  // reader found it) is `end_of_allocation`.
  StoredValues(std::uint64_t rows, std::uint64_t cols, OpenedFile file, std::uint64_t start,
               std::uint64_t end_of_allocation) noexcept;
  StoredValues(StoredValues&& other) noexcept;
  StoredValues& operator=(StoredValues&&) = delete;
  StoredValues(const StoredValues&) = delete;
  ~StoredValues();

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }

  // Copies out.size() values, starting at the value of index `first`, into
  // `out` (a range inside the rows x cols values). Nothing when done;
  // otherwise why they cannot be read back: a file that ends too soon
  // changed while it was read, any other failure is the system's reason.
  std::optional<std::string> copy(std::uint64_t first, std::span<double> out) const;

  // After the values were copied: nothing, or the refusal when they came
  // from the HDF5 file and it changed since it was opened (see
  // OpenedFile::changed). Values in shared memory cannot change.
  std::optional<std::string> changed() const;

 private:
  std::uint64_t rows_;
  std::uint64_t cols_;
  int memory_ = -1;
  std::optional<OpenedFile> file_;
  std::uint64_t start_ = 0;
  std::uint64_t end_of_allocation_ = 0;
};

// Decides, from the stored shape the reader reports, whether the values may be
// read: nothing, or the refusal that ends the call. `in_shared_memory` tells
// whether they will be held there until they are taken over (otherwise they
// are read straight from the file).
using AdmitShape =
    std::function<std::optional<Hdf5Error>(std::uint64_t rows, std::uint64_t cols, bool in_shared_memory)>;

// Runs `program` (the reader) on `dataset` of the file at `path`, which is
// opened here, once, and handed to the reader. Its refusals come back as the
// Hdf5Error it made; its crash, a reply outside the protocol or a time limit
// passed give Hdf5Error::Read naming the file; its end without its last
// answer (a reader that is not this system's, or that lost its parent)
// gives Hdf5Error::Read with its exit status. A file that changed before the
// reader was done with it fails the read (changed_while_read), whatever the
// reader said.
quorvane_base::Result<StoredValues, Hdf5Error> read_apart(const std::filesystem::path& program,
                                                          const std::filesystem::path& path,
                                                          const std::string& dataset, const AdmitShape& admit,
                                                          const ReaderLimits& limits);

// The reader program: "quorvane-hdf5-reader" in the folder of the binary that
// holds this code (the Python extension module of a package, or a program).
// Only a binary that lies in this build's tree falls back to the reader the
// build made when there is none beside it: an installed package runs its own
// reader or none, and a missing reader is refused naming the place it was
// looked for.
const std::filesystem::path& reader_program();

}  // namespace quorvane_hdf5
