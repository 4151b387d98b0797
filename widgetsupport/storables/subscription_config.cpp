#include "widgetsupport/storables/subscription_config.h"
