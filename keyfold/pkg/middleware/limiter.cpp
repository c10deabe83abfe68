#include "keyfold/pkg/middleware/limiter.h"
