// Copying a prefix file whole into a new file while it stays open, for
// backup or cloning.
//
// BDevStorage::copyTo copies the committed state S of its storage into a
// freshly created, empty destination storage opened read/write, which must
// have the ext space: the data pages are laid out anew there, and the
// destination's REL_Index maps the page numbers recorded in the copied
// indexes (relative numbers) to where the pages landed, so that the sparse
// and diff indexes travel byte for byte inside the DRAM stream. Order: the
// DRAM stream (chunks of states above S and torn chunks left out), the DP
// change log up to the record of S, the data pages up to the end page
// recorded for S, the destination's meta checkpoint and ext space; sync; the
// destination's DRAM change-log items; sync. The copy holds exactly S,
// whatever a writer of the source adds meanwhile: the reads pick up what the
// writer appended (refresh) and repeat until its DRAM change log stops
// growing.
//
// The source may be a read-only storage opened with NO_LOAD: the copy reads
// every source stream from its start and uses only the streams, the page
// store and (with the ext space) REL_Index, never the sparse or diff index.
//
// copyPrefix is the whole operation as the module offers it: it refuses an
// output path that ends with a separator or that exists, creates the output
// file exclusively (so an existing file, or one that another process makes
// at the same moment, is never taken over or removed), copies, and on any
// failure removes the output file only while it is still the one this call
// created.
//
// Errors (IOException): "BDevStorage::copyTo: destination storage must have
// ext-space initialized", "BDevStorage::copyTo: failed to copy DP
// changelog", "BDevStorage::copyTo: inconsistent max_state_num in DP
// changelog: <dp state> != <S>", "copyPageIO: page size mismatch between
// input and output streams", "Output file points to a directory:  '<path>'",
// "Output file already exists:  '<path>'"; file and stream errors pass on.
//
// Thread safety: none; the copy takes no lock of its own. The source storage
// must not be used by another thread of this process meanwhile (another
// process may write it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/storage/ChangeLogIOStream.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace kvl {

class BDevStorage;
class BlockIOStream;
class DRAM_IOStream;
class Page_IO;
class REL_Index;

// Source chunk address -> destination chunk address.
using ChunkAddressMap = std::unordered_map<std::uint64_t, std::uint64_t>;
// Sees a chunk's payload; false rejects it.
using ChunkFilter = std::function<bool(const std::uint8_t* payload, std::uint32_t size)>;

// Appends the chunks of `source`, from its first, to `destination`; at the
// source's end it refreshes the source and goes on while it grew. A rejected
// chunk is skipped with `skip_rejected`, else it ends the copy. The
// destination is flushed (not synced).
void copyStream(BlockIOStream& source, BlockIOStream& destination, ChunkAddressMap* address_map,
                const ChunkFilter& filter, bool skip_rejected);

// The DRAM stream of the last state S of the source DRAM change log (chunks
// of states above S and torn ones left out), followed by catch-up passes
// while the source log grows; each pass collects one item of its state
// (empty page list) in `writer`. The destination stream is closed. Returns
// S, none when the source log holds no item.
std::optional<std::uint32_t> copyDRAM_IO(DRAM_IOStream& source, DRAM_ChangeLogStream& source_log,
                                         DRAM_IOStream& destination, DRAM_ChangeLogStream::Writer& writer);

// The records of the source DP change log up to the one of `state`; the
// header of the last record read, none when the source log is empty. A
// read-only source whose pass meets a block caught mid-rewrite is copied
// again, from the destination's start, while its file changes.
std::optional<o_dp_changelog_header> copyDPStream(DP_ChangeLogStream& source, DP_ChangeLogStream& destination,
                                                  std::uint32_t state);

// The data pages of `source` below absolute page `end_page`, run by run of
// the source REL_Index when there is one (else from absolute page 0), into
// new steps of `destination`; `destination_rel` records where each relative
// page landed.
void copyPageIO(Page_IO& source, REL_Index* source_rel, Page_IO& destination, std::uint64_t end_page,
                REL_Index& destination_rel);

// Copies the committed state of `source` into a new prefix file at
// `output_path`: the source's page size and DRAM page size, a page-I/O step
// of the source's (in bytes), or 4 MiB when the source's is below 2 blocks;
// `meta_io_step_size` is the destination's meta step; `page_io_step_size`,
// when given, the destination's page-I/O step (bytes) instead.
void copyPrefix(BDevStorage& source, const std::string& output_path,
                std::optional<std::uint64_t> meta_io_step_size = std::nullopt,
                const LockFlags& lock_flags = LockFlags(),
                std::optional<std::uint64_t> page_io_step_size = std::nullopt);

}  // namespace kvl
