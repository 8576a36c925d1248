/* The server's feature set: its FEAT reply parsed once per login into a record the control
 * handle owns (`features`), asked by name with LIB_FTPFeature (declared in skiff.h). */
#ifndef SKIFF_CONTROL_FEATURES_H
#define SKIFF_CONTROL_FEATURES_H

#include <stddef.h>

#include "skiff/skiff.h"

/* The features of one FEAT reply (every line with its LF, as LIB_FTPGetLastReply gives it):
 * each line between the first and the last is a feature, its name up to the first blank and
 * its parameters after it. A single-line reply lists none. A new record (FreeVec), or null
 * without memory. */
FTPFeatures *parseFeatures(const char *reply, size_t length);

/* The parameters of feature `name` (its case does not matter; empty when it has none), or
 * null when the set does not list it. */
const char *featureParams(const FTPFeatures *features, const char *name);

/* The handle's set replaced by the features of the reply just read (none for a refusal);
 * false without memory, the old set then gone too. */
bool storeFeatures(FTPHandle *handle, bool accepted);

/* After a login: "FEAT" into the handle's set, then "OPTS UTF8 ON" when the set lists UTF8
 * and FTPOPT_UTF8 is not 0. The login's reply stays in `response` and LIB_FTPGetLastReply.
 * False with the failure recorded when a reply did not come or memory ran out; a refusal of
 * either command is no failure. */
bool learnFeatures(FTPHandle *handle);

/* Releases the handle's set; `features` is null afterwards. */
void releaseFeatures(FTPHandle *handle);

#endif
