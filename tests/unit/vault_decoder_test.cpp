// Decoding documents into vaults by the member-name mapping rules.
#include "vault_decoder.h"

#include <gtest/gtest.h>

#include "csv_export.h"
#include "json_check.h"
#include "printing.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

// The CSV rows of a decoded vault, header left out: what the mapping put where.
std::string Rows(const CustomerVault& vault) {
  // The header is cut off by its length alone, so its wording is not compared here. The result is
  // a copy, because the view taken of the buffer would dangle once the buffer goes out of scope at
  // the return.
  platform::ByteBuffer sb;
  EXPECT_TRUE(BuildCsvText(vault, sb));
  return std::string(platform::View(sb).substr(kCsvHeader.size()));
}

// The merchant-defined values of every customer, one per line.
std::string MerchantValues(const CustomerVault& vault) {
  std::string values;
  // Both loops stop at Length rather than at the size of Store, since Store can still hold
  // elements left from a longer, earlier occurrence of the list. A value without text adds an
  // empty line, so a difference in position shows up as well as one in content.
  for (std::size_t i = 0; i < vault.Customers.Length; ++i) {
    const auto& fields = vault.Customers.Store[i].MerchantDefinedFields;
    for (std::size_t j = 0; j < fields.Length; ++j)
      values += std::string(fields.Store[j].Source) + "\n";
  }
  return values;
}

// A row of 22 values: the id, then `values` from column 2 on, the rest empty.
std::string Row(const std::string& id, std::vector<std::string> values = {}) {
  // Pads the list to 21 values, and would silently cut a longer one. Each value is followed by a
  // comma, the last included: Row("C", {"B"}) is "C,B," then 20 more commas and the line end.
  // Nothing is quoted here, so expected values must be ones that need no quotation marks.
  values.resize(21);
  std::string row = id + ",";
  for (const auto& value : values) row += value + ",";
  return row + "\n";
}

// One document with the rows and the fault it must give. Name also becomes the last part of the
// test's name, so it has to be unique and made of letters and digits.
struct MappingCase {
  const char* Name;
  std::string Document;
  std::string Rows;
  // Empty when no fault is expected: the test turns a missing fault into an empty string before
  // comparing.
  std::string Fault;
};

// GoogleTest finds this function through the namespace of MappingCase, so it must stay beside the
// type. A failing case is then shown by its name instead of by its whole contents.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << testing_support::Shown(c.Name); }

class MappingTest : public testing::TestWithParam<MappingCase> {};

// The rows and the fault are checked independently, because a mismatch does not stop the decoding:
// a case can expect both good rows and a fault. The checks do not abort, so a failure under one
// scan kind still lets the other kinds run.
TEST_P(MappingTest, DecodesWhatFitsAndReportsTheFirstMismatch) {
  for (ScanKind scan : testing_support::ScanKinds()) {
    DecodedVault decoded = DecodeCustomerVault(GetParam().Document, scan);
    EXPECT_EQ(Rows(decoded.Vault), GetParam().Rows) << testing_support::Name(scan);
    EXPECT_EQ(decoded.Fault.value_or(""), GetParam().Fault) << testing_support::Name(scan);
  }
}

// A billing record with 24 members. Three of them, priority, updated and created, have no column,
// which leaves the 21 values that Row takes after the customer's id.
const std::string kFull =
    R"({"id":"B1","priority":"9","firstName":"Ada","lastName":"Lovelace","company":"Analytical",)"
    R"("email":"ada@example.org","phone":"555","fax":"556","address1":"1 Loop","address2":"Apt 2",)"
    R"("city":"London","state":"LDN","postalCode":"N1","country":"GB","updated":"u","created":"c",)"
    R"("paymentMethod":"card","accountNumber":"4111","accountExpiration":"1230","routing":"r",)"
    R"("checkName":"cn","checkAccountHolderType":"personal","checkAccountType":"checking",)"
    R"("checkSecCode":"WEB"})";

// The cases on repeated lists depend on elements being reused by position. In StoreComesBack the
// second array sets id "one" on the first element and shortens the list to one. The third array
// has three elements: 5 is a mismatch and leaves "one" alone, {"fax":"F"} lands on the old second
// element, which still has id "2" and city "X", and {} is a fresh record. NullDropsTheStore shows
// the contrast: after null, the same positions start out empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, MappingTest,
    testing::Values(
        MappingCase{"EveryColumn", R"([{"customerVaultId":"C1","billingRecords":[)" + kFull + "]}]",
                    Row("C1", {"B1",   "Ada", "Lovelace", "Analytical", "ada@example.org",
                               "555",  "556", "1 Loop",   "Apt 2",      "London",
                               "LDN",  "N1",  "GB",       "card",       "4111",
                               "1230", "r",   "cn",       "personal",   "checking",
                               "WEB"}),
                    ""},
        MappingCase{
            "RecordsInOrder",
            R"([{"customerVaultId":"A","billingRecords":[{"id":"1"},{"id":"2"},{"id":"3"}]},)"
            R"({"customerVaultId":"B"},{"customerVaultId":"C","billingRecords":[{}]}])",
            Row("A", {"1"}) + Row("A", {"2"}) + Row("A", {"3"}) + Row("C"), ""},
        MappingCase{
            "FoldedNames",
            R"([{"CUSTOMERVAULTID":"C1","BillingRecords":[{"FIRSTNAME":"a",)"
            "\"chec\xE2\x84\xAAName\":\"k\",\"la\xC5\xBFtName\":\"s\",\"f\xC3\xA9x\":\"no\","
            R"("\u0069d":"esc"}]}])",
            Row("C1",
                {"esc", "a", "s", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "k"}),
            ""},
        MappingCase{"UnmatchedMembersAreSkippedWhole",
                    R"([{"extra":{"deep":[1E400,{"x":[true]}]},"customerVaultId":"C1",)"
                    R"("billingRecords":[{"nope":1E400,"id":"B"}]}])",
                    Row("C1", {"B"}), ""},
        MappingCase{
            "LongNamesMatchNothing",
            R"([{"customerVaultId":"C","billingRecords":[{"idididididididididididididididid":1,)"
            R"("checkAccountHolderTypeAndMoreAndMore":{},"id":"B"}]}])",
            Row("C", {"B"}), ""},
        MappingCase{"ElementsOfAnyKindTakeAPosition",
                    R"([{"customerVaultId":"C","billingRecords":[null,5,"s",[],{}]}])",
                    Row("C") + Row("C") + Row("C") + Row("C") + Row("C"),
                    "cannot decode number at billingRecords into a billing record"},
        MappingCase{"TextMismatchKeepsDecoding",
                    R"([{"customerVaultId":123,"billingRecords":[{"id":"B","city":{"a":1}}]}])",
                    Row("", {"B"}), "cannot decode number at customerVaultId into text"},
        MappingCase{"NestedPath", R"([{"customerVaultId":"C","billingRecords":[{"city":{}}]}])",
                    Row("C"), "cannot decode object at billingRecords.city into text"},
        MappingCase{
            "LaterStringWinsNullKeeps",
            R"([{"customerVaultId":"first","customerVaultId":null,"billingRecords":[{}]},)"
            R"({"customerVaultId":"first","customerVaultId":"second","billingRecords":[{}]}])",
            Row("first") + Row("second"), ""},
        MappingCase{"LaterWrongKindKeeps",
                    R"([{"customerVaultId":"kept","customerVaultId":true,"billingRecords":[{}]}])",
                    Row("kept"), "cannot decode bool at customerVaultId into text"},
        MappingCase{"NullEmptiesAList",
                    R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":null}])", "",
                    ""},
        MappingCase{"EmptyArrayEmptiesAList",
                    R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":[]}])", "",
                    ""},
        MappingCase{
            "RepeatedListOverlays",
            R"([{"customerVaultId":"C","billingRecords":[{"id":"1","city":"X"},{"id":"2"}],)"
            R"("billingRecords":[{"city":"Y"}]}])",
            Row("C", {"1", "", "", "", "", "", "", "", "", "Y"}), ""},
        MappingCase{
            "StoreComesBack",
            R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2","city":"X"}],)"
            R"("billingRecords":[{"id":"one"}],"billingRecords":[5,{"fax":"F"},{}]}])",
            Row("C", {"one"}) + Row("C", {"2", "", "", "", "", "", "F", "", "", "X"}) + Row("C"),
            "cannot decode number at billingRecords into a billing record"},
        MappingCase{"NullDropsTheStore",
                    R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2"}],)"
                    R"("billingRecords":null,"billingRecords":[{},{}]}])",
                    Row("C") + Row("C"), ""},
        MappingCase{"TopLevelNull", "null", "", ""},
        MappingCase{"TopLevelEmptyArray", " [ ] ", "", ""},
        MappingCase{"TopLevelObject", R"({"customerVaultId":"C"})", "",
                    "cannot decode object into the customer vault"},
        MappingCase{"TopLevelString", R"("x")", "", "cannot decode string into the customer vault"},
        MappingCase{"TopLevelNumber", "5", "", "cannot decode number into the customer vault"},
        MappingCase{"TopLevelBool", "false", "", "cannot decode bool into the customer vault"},
        MappingCase{"CustomerOfWrongKind",
                    R"([5,"s",null,{"customerVaultId":"C","billingRecords":[{}]}])", Row("C"),
                    "cannot decode number into a customer record"},
        MappingCase{"ListOfWrongKind",
                    R"([{"customerVaultId":"C","billingRecords":{},"shippingRecords":1,)"
                    R"("merchantDefinedFields":"x"}])",
                    "", "cannot decode object at billingRecords into a list of billing records"},
        MappingCase{
            "ShippingFaultsAreReported",
            R"([{"customerVaultId":"C","shippingRecords":[{"id":"S","checkName":5,"city":5}]}])",
            "", "cannot decode number at shippingRecords.city into text"},
        MappingCase{
            "MerchantDefinedValues",
            R"([{"merchantDefinedFields":[1,"a",true,null,[1,[2]],{"k":1,"k":{"n":-0.5e-400}}],)"
            R"("customerVaultId":"C","billingRecords":[{}]}])",
            Row("C"), ""},
        MappingCase{"MerchantDefinedOverflow",
                    R"([{"merchantDefinedFields":[{"a":[1E400]},-2e999],"customerVaultId":"C",)"
                    R"("billingRecords":[{"id":1E400}]}])",
                    Row("C"),
                    "cannot decode number 1E400 at merchantDefinedFields into a double-precision "
                    "number"},
        MappingCase{"TextOverflowIsAPlainMismatch",
                    R"([{"customerVaultId":1E400,"billingRecords":[{}]}])", Row(""),
                    "cannot decode number at customerVaultId into text"},
        MappingCase{"MalformedDecodesNothing",
                    R"([{"customerVaultId":"C","billingRecords":[{}]},x])", "",
                    "invalid character 'x' looking for beginning of value"},
        MappingCase{"DecodedText",
                    "[{\"customerVaultId\":\"a\\u00e9\\ud800\xE9\",\"billingRecords\":[{}]}]",
                    Row("a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"), ""}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.Name; });

TEST(DecodeCustomerVault, TextsOfEveryLength) {
  // Texts from 0xFFFF bytes on are kept apart from the shorter ones; around that length, a text
  // viewed in the document and a decoded one reach the CSV whole.
  for (std::size_t length :
       {std::size_t{0xFFFE}, std::size_t{0xFFFF}, std::size_t{0x10000}, std::size_t{1} << 20}) {
    // The plain text has no escapes and can be used where it stands in the document. The escaped
    // one has to be decoded into other memory, and its first character takes two bytes, so its
    // decoded size is length + 2: for 0xFFFE that is 0x10000, already past the boundary.
    std::string plain(length, 'p');
    std::string escaped = "\\u00e9" + std::string(length, 'e');
    std::string decoded = "\xC3\xA9" + std::string(length, 'e');
    const std::string document = R"([{"customerVaultId":")" + plain +
                                 R"(","billingRecords":[{"city":")" + escaped +
                                 R"(","priority":")" + plain + R"("}]}])";
    // The document is a named variable that outlives the vault, since texts of the vault may point
    // into it.
    DecodedVault vault = DecodeCustomerVault(document);
    ASSERT_FALSE(vault.Fault);
    EXPECT_EQ(Rows(vault.Vault), Row(plain, {"", "", "", "", "", "", "", "", "", decoded}));
    const CustomerRecord& customer = vault.Vault.Customers.Store.at(0);
    EXPECT_EQ(customer.CustomerVaultID.size(), length);
    // Priority has no CSV column, so the rows compared above cannot vouch for it and it is read
    // from the record itself.
    EXPECT_EQ(customer.BillingRecords.Store.at(0).Priority, plain);
    EXPECT_EQ(customer.BillingRecords.Store.at(0).City, decoded);
  }
}

// The vault is decoded while the document is checked. Every prefix of a document that uses each
// part of the mapping, and every copy of it with one byte replaced, must be found malformed
// exactly when the check refuses it, and must otherwise decode as the mapping alone decodes it.
TEST(DecodeCustomerVault, ChecksWhileDecoding) {
  // Holds escapes, raw multi-byte characters, whitespace, unknown members, wrong kinds, nulls, a
  // number out of range and a repeated list, so that a change of one byte can strike any of these
  // in the middle of decoding.
  const std::string document =
      R"( [ {"customerVaultId" : "C\u00e9\n", "unknown":[{"a":[1,-2.5e+3,true,false,null]}],)"
      R"("merchantDefinedFields":[ {"k":[1E400,"v"]}, null,0.5 ,"t",[],{}],)"
      R"("billingRecords":[{"id":"B","city":null,"state":7,"country":{"x":[]},"zz":"\/"},)"
      R"(null,[1]],"shippingRecords":null,"billingRecords":[{"email":"e"}]},null,7,)"
      "{\"customerVaultId\":\"\xC3\xA9\\\"\\\\\\/\\b\\f\\r\\t\\uD83D\\ude00\"}] ";
  // A fault is an optional, so false means accepted. The unchanged document has to be well formed,
  // or the variants would hardly exercise the comparison of decoded vaults.
  ASSERT_FALSE(CheckDocument(document));
  // Compares three routes for one variant: the check alone, the decoding that checks as it goes,
  // and the decoding of a document already checked. A failed ASSERT leaves only this lambda, so
  // the loops below go on to the next variant.
  auto same = [&](const std::string& variant) {
    Fault checked = CheckDocument(variant);
    for (ScanKind scan : testing_support::ScanKinds()) {
      OnePassDecoding onePass = DecodeInOnePass(variant, scan);
      ASSERT_EQ(onePass.Malformed, checked.has_value())
          << testing_support::Name(scan) << " " << testing_support::Shown(variant, 400);
      DecodedVault decoded = DecodeCustomerVault(variant, scan);
      // A malformed variant must give the check's own message and no customers, even if the error
      // comes after complete records. The loop then moves on, because DecodeCheckedVault is only
      // given documents that passed the check.
      if (checked) {
        EXPECT_EQ(decoded.Fault, checked);
        EXPECT_EQ(decoded.Vault.Customers.Store.size(), 0u);
        continue;
      }
      DecodedVault alone = DecodeCheckedVault(variant, scan);
      EXPECT_EQ(decoded.Fault, alone.Fault) << testing_support::Shown(variant, 400);
      EXPECT_EQ(Rows(decoded.Vault), Rows(alone.Vault)) << testing_support::Shown(variant, 400);
      // Merchant-defined values do not appear in the CSV rows, so a difference in them would go
      // unnoticed without this separate comparison.
      EXPECT_EQ(MerchantValues(decoded.Vault), MerchantValues(alone.Vault))
          << testing_support::Shown(variant, 400);
    }
  };
  same(document);
  // Starts at the empty prefix, which is itself a document to be judged.
  for (std::size_t n = 0; n < document.size(); ++n) {
    same(document.substr(0, n));
    // Bytes that open, close or separate values, begin a number or null, start an escape, or, like
    // \x01, may not stand unescaped in a string. Where the replacement equals the byte already
    // there, the variant is simply the document again.
    for (char replacement : {' ', '"', '\\', ',', ':', '[', ']', '{', '}', '0', 'n', '\x01'}) {
      std::string variant = document;
      variant[n] = replacement;
      same(variant);
    }
  }
}

TEST(DecodeCustomerVault, CountsTheDepthOfSkippedValuesFromWhereTheyStand) {
  // An unknown member of a billing record stands four levels deep: 9996 more arrays reach the
  // bound, one more exceeds it.
  for (std::size_t depth : {std::size_t{9996}, std::size_t{9997}}) {
    // The four levels are the outer array, the customer, the billing list and the record. With
    // 9996 arrays the depth is 4 + 9996 = 10000. A skipped value counted from zero would let the
    // 9997 case through.
    std::string document = R"([{"billingRecords":[{"id":"B","x":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}]}]";
    DecodedVault decoded = DecodeCustomerVault(document);
    if (depth == 9996) {
      EXPECT_FALSE(decoded.Fault);
      EXPECT_EQ(Rows(decoded.Vault), Row("", {"B"}));
    } else {
      EXPECT_EQ(decoded.Fault.value_or(""), "invalid character '[' exceeded max depth");
    }
  }
}

// A shorter array lowers Length but leaves Store at its old size, which is what lets a later,
// longer array bring the old records back.
TEST(DecodeCustomerVault, KeepsRecordsCutOffByAShorterArray) {
  DecodedVault decoded = DecodeCustomerVault(
      R"([{"billingRecords":[{"id":"1"},{"id":"2"},{"id":"3"}],"billingRecords":[{}]}])");
  const auto& billing = decoded.Vault.Customers.Store.at(0).BillingRecords;
  EXPECT_EQ(billing.Length, 1u);
  // Must abort on failure, since the index 2 below is not bounds-checked.
  ASSERT_EQ(billing.Store.size(), 3u);
  EXPECT_EQ(billing.Store[2].ID, "3");
}

// These fields are read straight from the records because the CSV rows would not reveal their
// loss. The shipping record's unknown member is passed over without a fault, and the
// merchant-defined object keeps both of its "a" members, as its text is stored unparsed.
TEST(DecodeCustomerVault, DecodesFieldsThatNeverReachTheCsv) {
  DecodedVault decoded = DecodeCustomerVault(
      R"([{"billingRecords":[{"priority":"1","updated":"u","created":"c"}],)"
      R"("shippingRecords":[{"id":"S","created":"c","paymentMethod":"not a shipping field"}],)"
      R"("merchantDefinedFields":[{"a":1,"b":[true,"t"],"a":2}]}])");
  ASSERT_FALSE(decoded.Fault);
  const CustomerRecord& customer = decoded.Vault.Customers.Store.at(0);
  EXPECT_EQ(customer.BillingRecords.Store[0].Priority, "1");
  EXPECT_EQ(customer.BillingRecords.Store[0].Created, "c");
  EXPECT_EQ(customer.ShippingRecords.Store[0].ID, "S");
  EXPECT_EQ(customer.ShippingRecords.Store[0].Created, "c");
  ASSERT_EQ(customer.MerchantDefinedFields.Length, 1u);
  EXPECT_EQ(customer.MerchantDefinedFields.Store[0].Source, R"({"a":1,"b":[true,"t"],"a":2})");
}

TEST(DecodeCustomerVault, KeepsEachMerchantDefinedValueAsItsText) {
  // null and a number no double holds have no value; a later occurrence of the member replaces
  // the values position by position.
  DecodedVault decoded = DecodeCustomerVault(
      R"([{"merchantDefinedFields":[1,2,3,4],)"
      R"("merchantDefinedFields":[ -0.5e-400 , [1, {"k" : "\u00e9"}] ,null,1E400]}])");
  const auto& values = decoded.Vault.Customers.Store.at(0).MerchantDefinedFields;
  ASSERT_EQ(values.Length, 4u);
  // A number too small for a double is no fault and keeps its text. Whitespace around a value is
  // dropped, while whitespace and escapes inside it stay as written.
  EXPECT_EQ(values.Store[0].Source, "-0.5e-400");
  EXPECT_EQ(values.Store[1].Source, R"([1, {"k" : "\u00e9"}])");
  // Empty rather than "3": null clears what the earlier list left at this position, and so does
  // the number out of range at the next.
  EXPECT_EQ(values.Store[2].Source, "");
  EXPECT_EQ(values.Store[3].Source, "");
  EXPECT_EQ(decoded.Fault.value_or(""),
            "cannot decode number 1E400 at merchantDefinedFields into a double-precision number");
}

// What counts is the value after rounding, not the exponent as written. 0.000001e314 is 1e308 and
// fits, while 0.00001e314 is 1e309 and does not. The 309-digit case lies just under the halfway
// point between the largest double and 2^1024, so it still rounds down to a finite value.
// Exponents of twenty nines exceed 64 bits: they must not wrap around, and with a zero in front
// they do no harm.
TEST(DecodeCustomerVault, MerchantDefinedNumbersAtTheEdgeOfTheDoubleRange) {
  struct NumberCase {
    std::string Text;
    bool Fits;
  };
  // Runs of digits and zeros long enough to cross the blocks of every scan.
  const std::string zeros40(40, '0'), zeros307(307, '0'), zeros309(309, '0');
  for (const NumberCase& c : std::vector<NumberCase>{
           {"1.7976931348623157e308", true},
           {"-179769313486231580793728971405303415079934132710037826936173778980444968292764750"
            "946649017977587207096330286416692887910946555547851940402630657488671505820681908"
            "902000708383676273854845817711531764475730270069855571366959622842914819860834936"
            "475292719074168444365510704342711559699508093042880177904174497791.9",
            true},
           {"1.7976931348623159e308", false},
           {"1.8e308", false},
           {"0.000001e314", true},
           {"0.00001e314", false},
           {"99e307", false},
           {"9e307", true},
           {"0e99999999999999999999", true},
           {"1e-99999999999999999999", true},
           {"10e99999999999999999999", false},
           {"0." + zeros40 + "1e348", true},
           {"-0." + zeros40 + "19e349", false},
           {"1" + zeros307, true},
           {"-1" + zeros309 + ".5", false},
           {"0.5" + zeros309 + "e308", true},
       }) {
    for (ScanKind scan : testing_support::ScanKinds()) {
      // The number sits in an array inside the list, so the range check has to reach numbers
      // within a value and not just those that are the value.
      DecodedVault decoded =
          DecodeCustomerVault("[{\"merchantDefinedFields\":[[" + c.Text + "]]}]", scan);
      EXPECT_EQ(!decoded.Fault, c.Fits) << testing_support::Name(scan) << " " << c.Text;
    }
  }
}

TEST(DecodeCustomerVault, MerchantDefinedValuesNestedToTheDepthBound) {
  std::string document =
      R"([{"customerVaultId":"C","billingRecords":[{}],"merchantDefinedFields":)";
  // The outer array and the customer object take two levels, so these arrays reach the bound
  // exactly. The number inside adds no level.
  std::size_t depth = kMaxDepth - 2;
  document += std::string(depth, '[') + "1E400" + std::string(depth, ']') + "}]";
  DecodedVault decoded = DecodeCustomerVault(document);
  EXPECT_EQ(Rows(decoded.Vault), Row("C"));
  // The fault names the innermost number and not the depth, which shows that nesting at the bound
  // is accepted and searched all the way down.
  EXPECT_EQ(decoded.Fault.value_or(""),
            "cannot decode number 1E400 at merchantDefinedFields into a double-precision number");
}

}  // namespace
}  // namespace vault2csv
