// What the string decoding and the CSV quoting share with their 64-byte kernels for processors
// with AVX-512 (text_avx512.cpp), which are compiled for those instruction sets alone: a plain
// type and declarations, nothing inline (an inline function here would be compiled once per
// instruction set, and the linker could keep the AVX-512 copy for a caller running on any
// processor). They run only where BestScan gives ScanKind::Wide.
#pragma once

namespace vault2csv::wide {

/// Where a decoding stands: the next byte of the content to read and the next byte to write.
struct BlockDecoding {
  const unsigned char* In;
  char* Out;
};

/// Decodes the content from `in` to `end` into `out`, 64 bytes at a time, every escape of a
/// block at once, while the bytes are ASCII and the escapes whole and of the grammar. It stops
/// at the first byte it leaves to the caller: a byte below 0x20 or of 0x80 or above, an escape
/// that the grammar refuses, or one of the few that it does not take on (those at the content's
/// end or by a byte it stops at). It writes exactly the text of what it read, never beyond, and
/// gives where both stand.
BlockDecoding DecodeStringBlocks(const unsigned char* in, const unsigned char* end, char* out);

/// Copies [p, end) to `out` with every quotation mark written twice, 32 bytes at a time; gives
/// the end of what it wrote, and writes nothing beyond it.
unsigned char* CopyDoublingQuotes(unsigned char* out, const unsigned char* p,
                                  const unsigned char* end);

}  // namespace vault2csv::wide
