/*
 * C test support for the connector tests (C++ inside), on top of the sharing
 * harness (its users A to D and their file databases): the challenge the
 * server made for a connector, pre-validation tokens, scripted answers.
 */
#ifndef MORVA_CONNECTORS_HARNESS_H
#define MORVA_CONNECTORS_HARNESS_H

#include "morva.h"
#include "sharing_harness.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The challenge of a pending connector (free()), NULL when there is none. */
char* connectors_harness_challenge(const char* connectorId);
/* A token the server accepts as proof for this connector; its texts are
 * from malloc() (MorvaPreValidationToken_Free releases it). */
MorvaPreValidationToken* connectors_harness_token(const char* type, const char* value);
/* The next request matching gets this status and raw body, before any check. */
void connectors_harness_queue(const char* method, const char* pattern, int status, const char* body);

#ifdef __cplusplus
}
#endif

#endif
