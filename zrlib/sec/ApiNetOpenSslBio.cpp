// The "cdri3 xfer" BIO method: OpenSSL reads and writes a stream data path through it.
#include <openssl/bio.h>

#include "zrlib/sec/ApiNetOpenSslInternal.h"

BIO_METHOD* ApiNetOpenSslBioMethodNew() {
  return BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cdri3 xfer");
}
