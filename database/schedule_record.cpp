#include "database/schedule_record.h"
