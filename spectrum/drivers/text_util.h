// Small text helpers the drivers share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tess::spectrum {

std::string _trim(const std::string& s);
std::string _rtrim(const std::string& s);
std::string _lower(std::string s);
std::string _upper(std::string s);
std::vector<std::string> _split_blank(const std::string& s);
std::vector<std::string> _split(const std::string& s, char sep);
// The whole text as a finite number; nullopt for anything else.
std::optional<double> _parse_number(const std::string& s);

}  // namespace tess::spectrum
