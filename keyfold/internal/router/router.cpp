#include "keyfold/internal/router/router.h"
