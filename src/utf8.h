// The UTF-8 rule by which the program reads text, the answers typed at the console and the
// strings of the document alike: which byte sequences are well-formed. Over-long forms, encoded
// surrogates, code points above U+10FFFF and sequences cut short are not.
#pragma once

#include <cstddef>
#include <string_view>

namespace vault2csv {

/// What a sequence that begins with a given byte must be: its length, 0 when no well-formed
/// sequence begins with that byte, and the range of its second byte; any further bytes lie in
/// 0x80..0xBF.
struct Utf8Lead {
  std::size_t Length;
  unsigned char SecondLow;
  unsigned char SecondHigh;
};

constexpr Utf8Lead Utf8LeadOf(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF)
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0};
}

/// Whether `byte` may stand at `position` (1 to 3) of a sequence that `lead` begins.
constexpr bool Utf8Continues(const Utf8Lead& lead, std::size_t position, unsigned char byte) {
  return position == 1 ? byte >= lead.SecondLow && byte <= lead.SecondHigh
                       : byte >= 0x80 && byte <= 0xBF;
}

/// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when none begins
/// there.
inline std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  Utf8Lead lead = Utf8LeadOf(static_cast<unsigned char>(bytes[0]));
  if (lead.Length == 0 || bytes.size() < lead.Length) return 0;
  for (std::size_t i = 1; i < lead.Length; ++i)
    if (!Utf8Continues(lead, i, static_cast<unsigned char>(bytes[i]))) return 0;
  return lead.Length;
}

}  // namespace vault2csv
