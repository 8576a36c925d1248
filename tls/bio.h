/* The BIO that carries a handle's TLS records: its reads and writes are the handle's socket
 * service `recv` and `send` on `sock`, so time-outs, faults and any descriptor apply. */
#ifndef SKIFF_TLS_BIO_H
#define SKIFF_TLS_BIO_H

#include <openssl/bio.h>

#include "skiff/skiff.h"

/* A new method for such BIOs, released with BIO_meth_free; null when memory ran out. */
BIO_METHOD *makeSocketMethod();

/* A BIO of `method` over the handle's socket; null when memory ran out. The end of the
 * stream is noted in the handle's TLS record. */
BIO *makeSocketBio(BIO_METHOD *method, FTPHandle *handle);

#endif
