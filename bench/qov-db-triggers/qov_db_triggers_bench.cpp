// The generated triggers of sink counters, sessions, streams and prop sources beside hand-written twins.
#include "bench/qov-db-triggers/TriggerBench.h"
