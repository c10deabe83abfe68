// zr-sw-probe legs (LegsMode.cpp): call legs of SDP channels on the real switch thread for a load
// generator, without SIP and without a database.
#pragma once

// argv[0] is "legs". Exit 0 when every leg was answered and freed again, 1 when the switch did not
// start or a leg failed, 2 on bad arguments.
int LegsModeMain(int argc, char** argv);
