// zr-sip-net: SIP-Net's server side on the command line. "answer" reads one SIP request (a file or
// stdin, as a datagram), runs the transaction key and the request checks of a port and prints the
// response the port would send.
#include <cstdio>
#include <cstring>
#include <string>

static void Usage(FILE* out) {
  fputs(
      "usage: zr-sip-net --help\n"
      "\n"
      "SIP-Net, the SIP stack's network side.\n"
      "\n"
      "  --help            this text\n",
      out);
}

int main(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    Usage(stdout);
    return 0;
  }
  Usage(stderr);
  return 2;
}
