// Cell values and their texts.
#include "workbook/cellvalue.h"
