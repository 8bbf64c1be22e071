// Synthetic customer vault documents for the benchmark (see vault_generator.h).
#include "vault_generator.h"

#include <algorithm>
#include <array>

namespace vault2csv::bench {
namespace {

// A small, fast, deterministic source of numbers (xorshift64*).
struct Random {
  // Must never be zero: the shifts and xors of Next turn zero into zero, so every later draw would
  // be zero too.
  std::uint64_t State;
};

// Only the state carries over from one call to the next; the multiplication scrambles the returned
// value and is not stored. Each draw shifts all later ones, so adding, dropping or reordering a
// call changes the rest of the document for a given seed.
std::uint64_t Next(Random& random) {
  random.State ^= random.State >> 12;
  random.State ^= random.State << 25;
  random.State ^= random.State >> 27;
  return random.State * 0x2545F4914F6CDD1DULL;
}

// Gives 0 to bound - 1. The bound must not be zero, as it is the divisor of a remainder.
std::size_t Below(Random& random, std::size_t bound) {
  return static_cast<std::size_t>(Next(random) % bound);
}

// Takes one draw. An entry listed twice in `choices` comes up twice as often, which the tables
// below use as weights.
template <std::size_t N>
std::string_view Pick(Random& random, const std::array<std::string_view, N>& choices) {
  return choices[Below(random, N)];
}

// Collects the document and hands it to the sink in pieces of about a megabyte.
struct Writer {
  // Held by reference, so the sink must outlive the writer.
  const DocumentSink& Sink;
  bool Pretty = false;
  std::string Buffer;
  // Bytes already handed to the sink; what still waits in Buffer is not counted here, and Size
  // adds the two.
  std::uint64_t Written = 0;
};

// The text is appended whole before the size is checked, so a piece can run past 1 MiB by the
// length of the last text but never splits one. The sink must use or copy the piece during the
// call, because the buffer is cleared and filled again afterwards.
void Put(Writer& w, std::string_view text) {
  w.Buffer.append(text);
  if (w.Buffer.size() >= (std::size_t{1} << 20)) {
    w.Written += w.Buffer.size();
    w.Sink(w.Buffer);
    w.Buffer.clear();
  }
}

// Hands over the remainder that never reached 1 MiB. A document without a remainder causes no call
// with an empty piece.
void Finish(Writer& w) {
  w.Written += w.Buffer.size();
  if (!w.Buffer.empty()) w.Sink(w.Buffer);
  w.Buffer.clear();
}

// The length of the document so far, delivered or not. The generators compare it with their
// target, so it must not drop when Put empties the buffer.
std::uint64_t Size(const Writer& w) { return w.Written + w.Buffer.size(); }

// A line break and indentation of `level` steps, in pretty documents only.
void Line(Writer& w, int level) {
  if (!w.Pretty) return;
  Put(w, "\n");
  for (int i = 0; i < level; ++i) Put(w, "  ");
}

// `"name": ` (or `"name":` when compact).
void Name(Writer& w, std::string_view name) {
  Put(w, "\"");
  Put(w, name);
  Put(w, w.Pretty ? "\": " : "\":");
}

// The content goes out as it is, with no escaping: a quotation mark or backslash in it must
// already be written as a JSON escape.
void String(Writer& w, std::string_view content) {
  Put(w, "\"");
  Put(w, content);
  Put(w, "\"");
}

// The first digit may be 0, which JSON forbids at the start of a longer integer. Callers that
// write a number therefore put a nonzero digit or a decimal point in front.
std::string Digits(Random& random, std::size_t count) {
  std::string digits(count, '0');
  for (char& c : digits) c = static_cast<char>('0' + Below(random, 10));
  return digits;
}

// Values as they come in real exports; some non-ASCII, some escapes, some commas. Strings are
// JSON string contents, escapes written as the document holds them.
constexpr std::array<std::string_view, 16> kFirstNames = {"Ada",
                                                          "Jos\\u00e9",
                                                          "Zo\xC3\xAB",
                                                          "Bj\xC3\xB6rn",
                                                          "Mei",
                                                          "\xC5\x81ukasz",
                                                          "S\xC3\xB8ren",
                                                          "Aiko",
                                                          "Olivia",
                                                          "Noah",
                                                          "Fran\xC3\xA7ois",
                                                          "Liam",
                                                          "Emma",
                                                          "\xD0\x98\xD0\xBB\xD1\x8C\xD1\x8F",
                                                          "Sofia",
                                                          "Mateo"};
// One name is split into two literals because a hex escape takes every hex digit that follows: the
// letter a right after \xAD would be read as part of the escape.
constexpr std::array<std::string_view, 12> kLastNames = {"Lovelace",
                                                         "Garc\xC3\xAD"
                                                         "a",
                                                         "M\xC3\xBCller",
                                                         "Smith",
                                                         "O'Brien",
                                                         "Nakamura",
                                                         "Rossi",
                                                         "Dubois",
                                                         "Kowalski",
                                                         "Nguyen",
                                                         "Chen",
                                                         "Andersson"};
// Two of the ten are empty, so about one company in five is blank. The commas and the escaped
// quotation marks give values that need quoting in a CSV.
constexpr std::array<std::string_view, 10> kCompanies = {
    "",
    "",
    "Acme, Inc.",
    "Analytical Engines Ltd.",
    "Smith \\\"& Sons\\\"",
    "M\xC3\xBCller GmbH",
    "\\u00c9tienne et Fils SARL",
    "Northwind Traders",
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\x95\x86\xE4\xBA\x8B",
    "Contoso, Ltd."};
// The split literal keeps the final e from being read as part of the hex escape before it.
constexpr std::array<std::string_view, 8> kStreets = {"Main Street",
                                                      "High St.",
                                                      "Rue de la Paix",
                                                      "Hauptstra\xC3\x9F"
                                                      "e",
                                                      "Elm Avenue",
                                                      "Via Roma",
                                                      "Calle Mayor",
                                                      "Baker Street"};
constexpr std::array<std::string_view, 10> kCities = {
    "London", "Paris", "M\xC3\xBCnchen", "New York", "S\xC3\xA3o Paulo",
    "Tokyo",  "Rome",  "Krak\xC3\xB3w",  "Chicago",  "Z\xC3\xBCrich"};
constexpr std::array<std::string_view, 8> kStates = {"", "CA", "NY", "IL", "BY", "", "TX", ""};
constexpr std::array<std::string_view, 8> kCountries = {"US", "GB", "DE", "FR",
                                                        "IT", "JP", "BR", "PL"};
// Listed twice, card is drawn about two times in three.
constexpr std::array<std::string_view, 3> kMethods = {"card", "card", "check"};

// Writes one billing or shipping record as an object. All values are drawn before anything is
// written, even those a shipping record leaves out, so both sorts go through the same drawing
// steps. `serial` appears in the ID and the email address.
void Record(Writer& w, Random& random, int level, bool billing, std::uint64_t serial) {
  std::string id = (billing ? "B-" : "S-") + std::to_string(serial);
  std::string first(Pick(random, kFirstNames));
  std::string last(Pick(random, kLastNames));
  std::string email = "customer" + std::to_string(serial) + "@example.org";
  std::string phone = "+1 555 " + Digits(random, 3) + " " + Digits(random, 4);
  std::string fax = Below(random, 4) == 0 ? "+1 555 " + Digits(random, 7) : "";
  std::string address1 =
      std::to_string(1 + Below(random, 999)) + " " + std::string(Pick(random, kStreets));
  // Filled about one time in three, as `Apt. 12\/B` or `Apt. 12, rear`. The first holds an escaped
  // slash that decodes to a plain one, the second a comma that calls for CSV quotes.
  std::string address2 = Below(random, 3) == 0 ? "Apt. " + std::to_string(Below(random, 99)) +
                                                     (Below(random, 2) ? "\\/B" : ", rear")
                                               : "";
  std::string postal = Digits(random, 5);
  // Months run from 01 to 09 and days from 10 to 19, so each date exists and needs no padding.
  std::string updated = "2024-0" + std::to_string(1 + Below(random, 9)) + "-1" +
                        std::to_string(Below(random, 10)) + "T10:00:00Z";
  std::string created = "2019-03-14T09:26:53Z";
  std::string_view method = Pick(random, kMethods);
  bool card = method == "card";
  // Masked in both forms: 16 characters for a card, 10 for a check.
  std::string account = card ? "4111" + Digits(random, 2) + "******" + Digits(random, 4)
                             : "******" + Digits(random, 4);
  // Runs from 10/25 to 12/29 for a card and stays empty for a check.
  std::string expiration =
      card ? std::to_string(10 + Below(random, 3)) + "/2" + std::to_string(5 + Below(random, 5))
           : "";
  std::string routing = card ? "" : Digits(random, 9);
  // May carry an escape over from the first name, which is fine because both are string contents
  // already in JSON form.
  std::string checkName = card ? "" : first + " " + last;
  // The values are views into the local strings above, which must stay alive and unchanged until
  // the loop has written them. The order matters too: the first 16 members are common to both
  // sorts of record, and the last 8 belong to billing alone.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"id", id},
      {"priority", Below(random, 2) ? "1" : "2"},
      {"firstName", first},
      {"lastName", last},
      {"company", Pick(random, kCompanies)},
      {"email", email},
      {"phone", phone},
      {"fax", fax},
      {"address1", address1},
      {"address2", address2},
      {"city", Pick(random, kCities)},
      {"state", Pick(random, kStates)},
      {"postalCode", postal},
      {"country", Pick(random, kCountries)},
      {"updated", updated},
      {"created", created},
      {"paymentMethod", method},
      {"accountNumber", account},
      {"accountExpiration", expiration},
      {"routing", routing},
      {"checkName", checkName},
      {"checkAccountHolderType", card ? "" : "personal"},
      {"checkAccountType", card ? "" : "checking"},
      {"checkSecCode", card ? "" : "WEB"},
  };
  // These counts are tied to the table above: 24 is its full length and 16 ends after `created`. A
  // member added to the table needs them adjusted, and a count beyond its length would read past
  // the end.
  std::size_t count = billing ? 24 : 16;
  Put(w, "{");
  for (std::size_t i = 0; i < count; ++i) {
    Line(w, level + 1);
    Name(w, members[i].first);
    String(w, members[i].second);
    if (i + 1 < count) Put(w, ",");
  }
  Line(w, level);
  Put(w, "}");
}

// Writes a list of 0 to 3 values of mixed types, kept on one line even in pretty documents.
void MerchantValues(Writer& w, Random& random) {
  Put(w, "[");
  std::size_t count = Below(random, 4);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) Put(w, w.Pretty ? ", " : ",");
    switch (Below(random, 4)) {
      case 0:
        String(w, Below(random, 2) ? "gold" : "newsletter");
        break;
      case 1:
        // The whole part comes from to_string and so has no leading zeros; the fraction may have
        // them, as in 42.07.
        Put(w, std::to_string(Below(random, 100000)) + "." + Digits(random, 2));
        break;
      case 2:
        Put(w, Below(random, 2) ? "true" : "false");
        break;
      default:
        Put(w, w.Pretty ? "{\"since\": \"2019\", \"tier\": 3}" : "{\"since\":\"2019\",\"tier\":3}");
        break;
    }
  }
  Put(w, "]");
}

void RealisticCustomer(Writer& w, Random& random, std::uint64_t serial) {
  Line(w, 1);
  Put(w, "{");
  Line(w, 2);
  Name(w, "customerVaultId");
  // Starting from 1000000 gives IDs of seven digits for the first nine million customers.
  String(w, std::to_string(1000000 + serial));
  Put(w, ",");
  Line(w, 2);
  Name(w, "merchantDefinedFields");
  MerchantValues(w, random);
  Put(w, ",");
  Line(w, 2);
  Name(w, "billingRecords");
  Put(w, "[");
  std::size_t billing = 1 + Below(random, 3);
  for (std::size_t i = 0; i < billing; ++i) {
    Line(w, 3);
    // With at most 3 records a customer, steps of 4 keep the serials apart: customer 5 uses 20 to
    // 22 and customer 6 starts at 24.
    Record(w, random, 3, true, serial * 4 + i);
    if (i + 1 < billing) Put(w, ",");
  }
  Line(w, 2);
  Put(w, "],");
  Line(w, 2);
  Name(w, "shippingRecords");
  Put(w, "[");
  std::size_t shipping = Below(random, 3);
  for (std::size_t i = 0; i < shipping; ++i) {
    Line(w, 3);
    // Shipping serials start at the same number as the billing ones, so B-20 and S-20 belong to
    // one customer and share an email address; only the prefix tells their IDs apart.
    Record(w, random, 3, false, serial * 4 + i);
    if (i + 1 < shipping) Put(w, ",");
  }
  // An empty list closes on the line it was opened on, as `[]`.
  if (shipping > 0) Line(w, 2);
  Put(w, "]");
  Line(w, 1);
  Put(w, "}");
}

// The target is checked only between customers: there is always at least one, and the document can
// exceed the target by part of a customer and the closing bytes.
void Realistic(Writer& w, Random& random, std::uint64_t target) {
  Put(w, "[");
  for (std::uint64_t serial = 0; serial == 0 || Size(w) < target; ++serial) {
    if (serial > 0) Put(w, ",");
    RealisticCustomer(w, random, serial);
  }
  Line(w, 0);
  Put(w, "]\n");
}

// Nearly the whole document is one vault ID, so a reader meets a single string that spans many of
// its buffers. The words are put whole, which keeps the two bytes of the accented letter together
// at the end of the string.
void OneString(Writer& w, std::uint64_t target) {
  Put(w, "[{\"customerVaultId\":\"");
  const std::string_view words = "lorem ipsum dolor sit amet caf\xC3\xA9 consectetur ";
  while (Size(w) < target) Put(w, words);
  Put(w, "\",\"billingRecords\":[{\"id\":\"B-1\",\"city\":\"Rome\"}]}]\n");
}

void Escapes(Writer& w, Random& random, std::uint64_t target) {
  // Every piece holds at least one escape. The last has two surrogate pairs, each of which decodes
  // to one character outside the 16-bit range.
  constexpr std::array<std::string_view, 8> kPieces = {
      "line\\nbreak ", "\\\"quoted\\\" ",  "back\\\\slash ",  "a\\/b ",
      "tab\\there ",   "\\u00e9t\\u00e9 ", "\\u4e2d\\u6587 ", "\\ud83d\\ude00\\ud83c\\udf89 "};
  Put(w, "[");
  for (std::uint64_t serial = 0; serial == 0 || Size(w) < target; ++serial) {
    if (serial > 0) Put(w, ",");
    Put(w, "{\"customerVaultId\":\"\\u0043" + std::to_string(serial) + "\",\"billingRecords\":[{");
    constexpr std::array<std::string_view, 6> kFields = {"firstName", "company", "address1",
                                                         "address2",  "city",    "checkName"};
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (f > 0) Put(w, ",");
      Name(w, kFields[f]);
      Put(w, "\"");
      for (int i = 0; i < 12; ++i) Put(w, Pick(random, kPieces));
      Put(w, "\"");
    }
    Put(w, "}]}");
  }
  Put(w, "]\n");
}

// One customer object that keeps gaining members. The opening already holds an ID and a billing
// list, so the document is complete even when the target is too small for the loop to run.
void ManyMembers(Writer& w, Random& random, std::uint64_t target) {
  Put(w, "[{\"customerVaultId\":\"C-1\",\"billingRecords\":[{\"id\":\"B-1\"}]");
  for (std::uint64_t serial = 0; Size(w) < target; ++serial) {
    Put(w, ",");
    // Of every ten members one repeats the ID, one is a number, one is a list and seven are
    // strings. If the last serial is 25, the last ID written is C-20, long after the billing
    // record it applies to.
    switch (serial % 10) {
      case 0:  // a known member again: the last one wins
        Name(w, "customerVaultId");
        String(w, "C-" + std::to_string(serial));
        break;
      case 1:
        Name(w, "extraNumber" + std::to_string(serial));
        // The leading 1 keeps the 61-digit whole part valid when the random digits begin with 0.
        Put(w, "1");
        Put(w, Digits(random, 60));
        Put(w, ".");
        Put(w, Digits(random, 10));
        break;
      case 2:
        Name(w, "extraList" + std::to_string(serial));
        Put(w, "[1,true,null,{\"a\":\"b\"},[\"nested\",\"list\"],\"tail value\"]");
        break;
      default:
        Name(w, "extraMember" + std::to_string(serial));
        String(w, "an unknown member's value, skipped whole " + Digits(random, 30));
        break;
    }
  }
  Put(w, "}]\n");
}

// One customer names its billing list again and again, each list with 1 to 4 records, so a reader
// has to combine lists of different lengths.
void RepeatedList(Writer& w, Random& random, std::uint64_t target) {
  Put(w, "[{\"customerVaultId\":\"C-1\"");
  for (std::uint64_t serial = 0; serial == 0 || Size(w) < target; ++serial) {
    Put(w, ",\"billingRecords\":[");
    std::size_t length = 1 + Below(random, 4);
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0) Put(w, ",");
      // Full records move one position from list to list: in list 1 only the record at index 2 is
      // full, in list 2 those at 1 and, if present, 4 would be, which the length limit rules out.
      // A short list may hold partial records only.
      if ((serial + i) % 3 == 0) {
        Record(w, random, 0, true, serial * 4 + i);
      } else {  // a partial record: the fields it does not name keep their earlier values
        // EMAIL differs in case from the name Record writes, while the null and the number stand
        // where text is usual.
        Put(w, "{\"city\":\"" + std::string(Pick(random, kCities)) + "\",\"EMAIL\":\"e" +
                   std::to_string(serial) + "@example.org\",\"phone\":null,\"fax\":5}");
      }
    }
    Put(w, "]");
  }
  Put(w, "}]\n");
}

// Each customer nests 9000 levels inside its merchant list, which makes it about 130 KB long and
// lets the document exceed the target by up to that much.
void DeepMerchant(Writer& w, std::uint64_t target) {
  constexpr int kDepth = 9000;
  Put(w, "[");
  for (std::uint64_t serial = 0; serial == 0 || Size(w) < target; ++serial) {
    if (serial > 0) Put(w, ",");
    Put(w, "{\"customerVaultId\":\"D-" + std::to_string(serial) +
               "\",\"billingRecords\":[{\"id\":\"B\"}],\"merchantDefinedFields\":[");
    // Even levels open an object and odd ones a list. With a depth of 3 the result would be
    // `{"level":[12.5,"text",true,{"level":null}]}`.
    for (int level = 0; level < kDepth; ++level)
      Put(w, level % 2 == 0 ? "{\"level\":" : "[12.5,\"text\",true,");
    Put(w, "null");
    // Closes from the innermost level outwards, with the same parity test as the opening loop; the
    // two must change together or the brackets no longer match.
    for (int level = kDepth - 1; level >= 0; --level) Put(w, level % 2 == 0 ? "}" : "]");
    Put(w, "]}");
  }
  Put(w, "]\n");
}

void LongNumbers(Writer& w, Random& random, std::uint64_t target) {
  constexpr std::size_t kDigits = 10000;
  Put(w, "[");
  for (std::uint64_t serial = 0; serial == 0 || Size(w) < target; ++serial) {
    if (serial > 0) Put(w, ",");
    // Ends with a comma, so each case below must write exactly one member.
    Put(w, "{\"customerVaultId\":\"N-" + std::to_string(serial) +
               "\",\"billingRecords\":[{\"id\":\"B\"}],");
    switch (serial % 4) {
      case 0:  // too large for a double: a fault (the first one is reported)
        Name(w, "merchantDefinedFields");
        Put(w, "[9");
        Put(w, Digits(random, kDigits));
        Put(w, "]");
        break;
      case 1:  // a long fraction, converted to a double
        Name(w, "merchantDefinedFields");
        Put(w, "[0.");
        Put(w, Digits(random, kDigits));
        Put(w, "e-5]");
        break;
      case 2:  // a number where text belongs: skipped
        Name(w, "customerVaultId");
        Put(w, "-7");
        Put(w, Digits(random, kDigits));
        break;
      default:  // under a member that matches no field
        Name(w, "unknownNumber");
        // With the exponent this is valid JSON but far beyond the range of a double.
        Put(w, "1");
        Put(w, Digits(random, kDigits));
        Put(w, "E400");
        break;
    }
    Put(w, "}");
  }
  Put(w, "]\n");
}

// Writes `element`, then `,element` again and again, until the document and the `closing`
// bytes still to come reach `target`.
void RepeatedElements(Writer& w, std::string_view element, std::uint64_t target,
                      std::size_t closing) {
  // Written even when the target is already passed, so the list is never empty. Blocks of 4096
  // elements then fill most of the space without overshooting, and single ones finish it. With
  // `{}`, a target of 10 and 2 closing bytes after `[`, the size goes 3, 6, 9 and the document
  // ends at 11 bytes.
  Put(w, element);
  std::string one(",");
  one += element;
  std::string block;
  for (int i = 0; i < 4096; ++i) block += one;
  while (Size(w) + block.size() + closing <= target) Put(w, block);
  while (Size(w) + closing < target) Put(w, one);
}

// Writes `count` bytes of `pattern` repeated.
void Repeated(Writer& w, std::string_view pattern, std::uint64_t count) {
  // Holds whole patterns only, so the repetition runs on unbroken from block to block. The pattern
  // must not be empty, or this loop would not end.
  std::string block;
  while (block.size() < 65536) block += pattern;
  for (; count >= block.size(); count -= block.size()) Put(w, block);
  // The tail may stop inside a pattern, so patterns should be ASCII: a character of several bytes
  // could be cut in two.
  Put(w, std::string_view(block).substr(0, static_cast<std::size_t>(count)));
}

void EmptyBilling(Writer& w, std::uint64_t target) {
  Put(w, "[{\"customerVaultId\":\"C-1\",\"billingRecords\":[");
  // The 4 is the length of the closing text put next and must follow any change to it.
  RepeatedElements(w, "{}", target, 4);
  Put(w, "]}]\n");
}

void NullBilling(Writer& w, std::uint64_t target) {
  Put(w, "[{\"customerVaultId\":\"C-1\",\"billingRecords\":[");
  RepeatedElements(w, "null", target, 4);
  Put(w, "]}]\n");
}

void EmptyShipping(Writer& w, std::uint64_t target) {
  Put(w,
      "[{\"customerVaultId\":\"C-1\",\"billingRecords\":[{\"id\":\"B-1\"}],\"shippingRecords\":[");
  // The single billing record stays the same whatever the size; only the shipping list grows.
  RepeatedElements(w, "{}", target, 4);
  Put(w, "]}]\n");
}

void TinyCustomers(Writer& w, std::uint64_t target) {
  Put(w, "[");
  // These customers have neither an ID nor a billing list. The 2 counts the closing bracket and
  // the line break.
  RepeatedElements(w, "{}", target, 2);
  Put(w, "]\n");
}

// The records carry a note that no field takes, long enough for the document to reach its
// size: the rows, not the records, are what grows.
void SharedId(Writer& w, std::uint64_t target) {
  constexpr std::uint64_t kIdBytes = 1000000;
  constexpr std::uint64_t kRecordsPerMegabyte = 25;
  constexpr std::string_view kClosing = "]}]\n";
  // A target of 100 MB gives 2500 records, each of whose rows repeats the ID of 1 MB, so the CSV
  // comes to about 2.5 GB. Targets below 1 MB still get one record.
  std::uint64_t records = std::max<std::uint64_t>(1, target / 1000000 * kRecordsPerMegabyte);
  Put(w, "[{\"customerVaultId\":\"Shared-");
  // The 7 bytes taken off are those of `Shared-`, already written.
  Repeated(w, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", kIdBytes - 7);
  Put(w, "\",\"billingRecords\":[");
  for (std::uint64_t serial = 0; serial < records; ++serial) {
    std::string head = serial > 0 ? "," : "";
    head += "{\"id\":\"B-" + std::to_string(serial) + "\",\"note\":\"";
    constexpr std::uint64_t kTail = 2;  // "}
    // Measured before the head is put, because the share worked out from it has to cover the whole
    // record, head and tail included.
    std::uint64_t used = Size(w) + kClosing.size();
    std::uint64_t left = records - serial;
    // Spreads the bytes still missing over the records still to come, rounded up, and does so
    // afresh for each record so that rounding does not add up. For a target of 2000000 the first
    // of 50 records finds 1000045 bytes used and gets a share of 20000. The comparison keeps the
    // unsigned subtraction from wrapping.
    std::uint64_t share = target > used ? (target - used + left - 1) / left : 0;
    Put(w, head);
    // The note fills what the head and tail leave of the share: 20000 - 20 - 2 = 19978 bytes in
    // that example, and nothing when they already use it up.
    Repeated(w, "lorem ipsum dolor sit amet ",
             share > head.size() + kTail ? share - head.size() - kTail : 0);
    Put(w, "\"}");
  }
  Put(w, kClosing);
}

}  // namespace

// The name must match exactly, case included.
std::optional<DocumentKind> FindDocumentKind(std::string_view name) {
  for (const auto& entry : kDocumentKinds)
    if (entry.Name == name) return entry.Kind;
  return std::nullopt;
}

// Runs one generator to its end and passes the document to `sink` in order, during the call. The
// size is a goal, not a limit: small targets still give a complete document.
void GenerateDocument(DocumentKind kind, std::uint64_t targetBytes, std::uint64_t seed,
                      const DocumentSink& sink) {
  Writer w{sink, kind == DocumentKind::Pretty, {}, 0};
  // Leaves room past the 1 MiB mark for the text that crosses it.
  w.Buffer.reserve((std::size_t{1} << 20) + 65536);
  // The added constant gives a nonzero state for seed 0.
  Random random{seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL};
  switch (kind) {
    // Both take the same draws for the same seed and differ only in white space, so the compact
    // form fits more customers into the same size.
    case DocumentKind::Pretty:
    case DocumentKind::Compact:
      Realistic(w, random, targetBytes);
      break;
    case DocumentKind::OneString:
      OneString(w, targetBytes);
      break;
    case DocumentKind::Escapes:
      Escapes(w, random, targetBytes);
      break;
    case DocumentKind::ManyMembers:
      ManyMembers(w, random, targetBytes);
      break;
    case DocumentKind::RepeatedList:
      RepeatedList(w, random, targetBytes);
      break;
    case DocumentKind::DeepMerchant:
      DeepMerchant(w, targetBytes);
      break;
    case DocumentKind::LongNumbers:
      LongNumbers(w, random, targetBytes);
      break;
    case DocumentKind::EmptyBilling:
      EmptyBilling(w, targetBytes);
      break;
    case DocumentKind::NullBilling:
      NullBilling(w, targetBytes);
      break;
    case DocumentKind::EmptyShipping:
      EmptyShipping(w, targetBytes);
      break;
    case DocumentKind::TinyCustomers:
      TinyCustomers(w, targetBytes);
      break;
    case DocumentKind::SharedId:
      SharedId(w, targetBytes);
      break;
  }
  // Without this the last piece, or a whole document under 1 MiB, would never reach the sink.
  Finish(w);
}

std::string GenerateDocumentText(DocumentKind kind, std::uint64_t targetBytes, std::uint64_t seed) {
  std::string text;
  // The extra 2 MiB take in the bytes by which a generator passes its target, so that a large text
  // need not be moved while it grows.
  text.reserve(targetBytes + (std::size_t{1} << 21));
  GenerateDocument(kind, targetBytes, seed, [&](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace vault2csv::bench
