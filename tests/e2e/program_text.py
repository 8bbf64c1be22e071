"""What the converter writes, as the end-to-end tests and scripts expect it: its two prompts, the
CSV header line, the line of a document cut short, and a CSV row."""

P1 = b"Please enter the absolute path of the input file:\n"
P2 = b"Please enter the name of the output file:\n"
HEADER = (b"CustomerVaultID,BillingID,BillingFirstName,BillingLastName,BillingCompany,BillingEmail,"
          b"BillingPhone,BillingFax,BillingAddress1,BillingAddress2,BillingCity,BillingState,"
          b"BillingPostalCode,BillingCountry,BillingPaymentMethod,BillingAccountNumber, "
          b"BillingAccountExpiration,BillingRouting,BillingCheckName,BillingCheckAccountHolderType,"
          b"BillingCheckAccountType,BillingCheckSecCode\n")
END = b"unexpected end of JSON input\n"


def row(customer, *values):
    """The CSV row of a billing record: the customer's ID, then `values` from column 2 on, the
    rest empty; every value is followed by a comma."""
    values = list(values) + [b""] * (21 - len(values))
    return customer + b"," + b"".join(v + b"," for v in values) + b"\n"
