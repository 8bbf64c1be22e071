// Documents that several test tables share: a billing record that sets every field, and values
// nested to a given depth.
#pragma once

#include <cstddef>
#include <string>

namespace vault2csv::testing_support {

/// A billing record object that sets every field, each to a value of its own.
inline const std::string kFullBillingRecord =
    R"({"id":"B1","priority":"9","firstName":"Ada","lastName":"Lovelace","company":"Analytical",)"
    R"("email":"ada@example.org","phone":"555","fax":"556","address1":"1 Loop","address2":"Apt 2",)"
    R"("city":"London","state":"LDN","postalCode":"N1","country":"GB","updated":"u","created":"c",)"
    R"("paymentMethod":"card","accountNumber":"4111","accountExpiration":"1230","routing":"r",)"
    R"("checkName":"cn","checkAccountHolderType":"personal","checkAccountType":"checking",)"
    R"("checkSecCode":"WEB"})";

/// `innermost` inside `depth` containers, arrays and objects in turn from the outermost.
inline std::string Nested(std::size_t depth, const std::string& innermost = "1") {
  std::string document;
  for (std::size_t i = 0; i < depth; ++i) document += i % 2 == 0 ? "[" : "{\"k\":";
  document += innermost;
  for (std::size_t i = depth; i-- > 0;) document += i % 2 == 0 ? "]" : "}";
  return document;
}

}  // namespace vault2csv::testing_support
