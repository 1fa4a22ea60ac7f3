// Short names for building cells in test tables.
#pragma once

#include "workbook/cellvalue.h"

#include <string>

inline CellValue text(const std::string &value) {
    return CellValue::fromText(value);
}
inline CellValue number(double value) {
    return CellValue::fromNumber(value);
}
inline CellValue boolean(bool value) {
    return CellValue::fromBoolean(value);
}
inline const CellValue kEmpty;
