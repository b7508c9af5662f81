// What the statistics file's tests reach beyond statsFile.h: the text of a row's values,
// the quoting of a field and the fatal line of a failed save.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/statsFile/statsFile.h"

namespace statsFile {

// One value of a row before it is turned into text.
using RowValue = std::variant<std::string_view, double>;

// Texts pass unchanged; reals get six decimals ("0.666667", "1500000000.000000").
std::vector<std::string> FormatRow(std::span<const RowValue> row);

// Whether a field must be enclosed in double quotes (the rule AppendField applies).
bool FieldNeedsQuotes(std::string_view field);

// Appends a field as the file holds it: quoted when needed (a comma, a double quote, a
// carriage return or a line feed in it, exactly "\.", or a white-space character first; an
// empty field never), inner double quotes doubled.
void AppendField(std::string& out, std::string_view field);

// Does nothing without an error; otherwise writes the plain fatal line "<message><error>" and
// ends the process with status 1.
void CheckErrorFileSave(std::string_view message, const std::optional<std::string>& error);

}  // namespace statsFile
