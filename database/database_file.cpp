#include "database/database_file.h"
