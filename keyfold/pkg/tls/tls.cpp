#include "keyfold/pkg/tls/tls.h"
