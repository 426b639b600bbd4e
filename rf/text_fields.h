// Small text readers shared by the TV tables, the TV Query reply and the backup list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace tess::rf {

using core::trim_view;

std::string upper(std::string_view s);
// A decimal number filling the whole (trimmed) text; nullopt otherwise or when not finite.
std::optional<double> parse_number(std::string_view s);
// A whole number filling the whole (trimmed) text, optional sign.
std::optional<long long> parse_int(std::string_view s);
// UTF-8 text with every byte that is not part of a valid sequence dropped.
std::string utf8_drop_invalid(std::string_view bytes);
// x rounded to 3 decimals the way a decimal printout rounds it (exact value, ties to even).
double round3(double x);
double round_to(double x, int decimals);

// RFC 4180 rows: quoted fields may hold commas, doubled quotes and line breaks; CR LF or LF
// ends a row. A quote left open swallows the rest of the text into its field.
std::vector<std::vector<std::string>> csv_rows(std::string_view text);
// One CSV row (with "\n"), quoting the fields that need it.
std::string csv_line(const std::vector<std::string>& fields);

}  // namespace tess::rf
