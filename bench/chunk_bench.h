// Expansion in memory: realistic 128 KiB chunks decompressed by the entry
// reader against zlib's uncompress on one core.
#pragma once

namespace bench {

// Builds the chunks (text, binaries, records, audio, images, random,
// repetitive contents; zlib levels 1, 6 and 9, its four strategies and a
// 512-byte window), checks that the reader yields every chunk's contents,
// and prints the medians of `repeats` timings: uncompress on one core, the
// reader on one thread and on `threads` threads (0: DecompressionWorkers(),
// one per core). False with a message when a chunk does not come back as it
// went in.
bool MeasureChunkExpansion(int repeats, unsigned threads = 0);

}  // namespace bench
