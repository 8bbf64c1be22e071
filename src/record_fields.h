// The fields of each kind of record, each written once: the member that holds it, its member
// name in the document and, for billing records, its column in the CSV file. The decoder and
// the CSV export both work from these tables.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "structs.h"

namespace vault2csv {

/// A text field of a record of type `Record`.
template <class Record>
struct TextField {
  Text Record::*Member;
  std::string_view Name;       // its member name in the document
  std::string_view CsvColumn;  // its column in the CSV header; empty when it is not written
};

/// The fields of ContactDetails, in the order in which exports list their members. Their columns
/// are those of a billing record's values; shipping records are not written.
inline constexpr std::array<TextField<ContactDetails>, 16> kContactFields = {{
    {&ContactDetails::ID, "id", "BillingID"},
    {&ContactDetails::Priority, "priority", ""},
    {&ContactDetails::FirstName, "firstName", "BillingFirstName"},
    {&ContactDetails::LastName, "lastName", "BillingLastName"},
    {&ContactDetails::Company, "company", "BillingCompany"},
    {&ContactDetails::Email, "email", "BillingEmail"},
    {&ContactDetails::Phone, "phone", "BillingPhone"},
    {&ContactDetails::Fax, "fax", "BillingFax"},
    {&ContactDetails::Address1, "address1", "BillingAddress1"},
    {&ContactDetails::Address2, "address2", "BillingAddress2"},
    {&ContactDetails::City, "city", "BillingCity"},
    {&ContactDetails::State, "state", "BillingState"},
    {&ContactDetails::PostalCode, "postalCode", "BillingPostalCode"},
    {&ContactDetails::Country, "country", "BillingCountry"},
    {&ContactDetails::Updated, "updated", ""},
    {&ContactDetails::Created, "created", ""},
}};

/// The fields that only billing records have, in the order in which exports list them. The
/// blank that leads " BillingAccountExpiration" is part of the header that importers expect.
inline constexpr std::array<TextField<BillingRecord>, 8> kPaymentFields = {{
    {&BillingRecord::PaymentMethod, "paymentMethod", "BillingPaymentMethod"},
    {&BillingRecord::AccountNumber, "accountNumber", "BillingAccountNumber"},
    {&BillingRecord::AccountExpiration, "accountExpiration", " BillingAccountExpiration"},
    {&BillingRecord::Routing, "routing", "BillingRouting"},
    {&BillingRecord::CheckName, "checkName", "BillingCheckName"},
    {&BillingRecord::CheckAccountHolderType, "checkAccountHolderType",
     "BillingCheckAccountHolderType"},
    {&BillingRecord::CheckAccountType, "checkAccountType", "BillingCheckAccountType"},
    {&BillingRecord::CheckSecCode, "checkSecCode", "BillingCheckSecCode"},
}};

/// The fields of `parts`, one table after the other, as fields of `Record`.
template <class Record, class... Parts, std::size_t... N>
constexpr auto JoinFields(const std::array<TextField<Parts>, N>&... parts) {
  std::array<TextField<Record>, (N + ...)> fields{};
  std::size_t at = 0;
  auto append = [&](const auto& part) {
    for (const auto& field : part) fields[at++] = {field.Member, field.Name, field.CsvColumn};
  };
  (append(parts), ...);
  return fields;
}

/// Every field of a billing record: the order of the CSV columns, and the order in which the
/// decoder expects the members.
inline constexpr auto kBillingFields = JoinFields<BillingRecord>(kContactFields, kPaymentFields);

/// Whether billing field `field` (its place in kBillingFields) has a CSV column: the text of one
/// that has none is checked and never kept.
constexpr bool HasCsvColumn(std::size_t field) { return !kBillingFields[field].CsvColumn.empty(); }

/// Every field of a shipping record.
inline constexpr auto kShippingFields = JoinFields<ShippingRecord>(kContactFields);

// A record is its text fields and nothing else: a member added without a row shows here.
static_assert(sizeof(BillingRecord) == kBillingFields.size() * sizeof(Text));
static_assert(sizeof(ShippingRecord) == kShippingFields.size() * sizeof(Text));

/// The members of a customer entry.
enum class CustomerPart : unsigned char {
  VaultID,                // CustomerRecord::CustomerVaultID
  MerchantDefinedFields,  // CustomerRecord::MerchantDefinedFields
  BillingRecords,         // CustomerRecord::BillingRecords
  ShippingRecords,        // CustomerRecord::ShippingRecords
};

struct CustomerField {
  CustomerPart Part;
  std::string_view Name;  // its member name in the document
};

/// The members of a customer entry, in the order in which exports list them.
inline constexpr std::array<CustomerField, 4> kCustomerFields = {{
    {CustomerPart::VaultID, "customerVaultId"},
    {CustomerPart::MerchantDefinedFields, "merchantDefinedFields"},
    {CustomerPart::BillingRecords, "billingRecords"},
    {CustomerPart::ShippingRecords, "shippingRecords"},
}};

}  // namespace vault2csv
