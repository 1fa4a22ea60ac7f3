// Sheet tables.
#include "workbook/sheettable.h"
