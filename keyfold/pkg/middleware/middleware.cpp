#include "keyfold/pkg/middleware/middleware.h"
