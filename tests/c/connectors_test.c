/* Connectors from C between users on the stateful fake server: adding and
 * validating an address, resolving it from another user (and from the
 * cache), application ids, resolution in chunks of ten, unknown
 * connectors, invalid values and types, listing, removal, state kept
 * across a restart, and a server answer naming other connectors. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness/c_test.h"
#include "harness/connectors_harness.h"
#include "morva.h"

static unsigned char kDbKey[64];
static const char* gUrl;
static char gDir[256];
static const char* kApp = "0a1b2c3d-0000-4000-8000-000000000001";

static MorvaSdk* open_user(char which) {
  char path[300];
  char name[2] = {which, 0};
  MorvaInitializeOptions o = test_options(gUrl);
  snprintf(path, sizeof path, "%s/%c", gDir, which);
  use_file_database(&o, path, kDbKey);
  o.InstanceName = name;
  return open_with(&o);
}

static size_t verifies(void) { return sharing_harness_requests("POST", "/api/trustedconnector/verify/"); }
static size_t all_requests(void) { return sharing_harness_requests("*", ".*"); }

/* Resolves one connector; the id (free()) or NULL, with the error code in
 * `code` (static buffer, "" on success). */
static char* resolve_one(MorvaSdk* who, const char* type, const char* value, const char** code) {
  static char buffer[128];
  MorvaConnectorTypeValueArray* asked = MorvaConnectorTypeValueArray_New();
  MorvaStringArray* ids = NULL;
  MorvaError* e = NULL;
  char* id = NULL;
  MorvaConnectorTypeValueArray_Add(asked, type, value);
  buffer[0] = 0;
  if (MorvaSdk_GetMorvaIdsFromConnectors(who, asked, &ids, &e) == 0) {
    if (MorvaStringArray_Size(ids) == 1) id = MorvaStringArray_Get(ids, 0);
    MorvaStringArray_Free(ids);
  } else {
    snprintf(buffer, sizeof buffer, "%s", e->Code);
    MorvaError_Free(e);
  }
  MorvaConnectorTypeValueArray_Free(asked);
  if (code != NULL) *code = buffer;
  return id;
}

/* Whether `who` resolves the connector to `user`. */
static int resolves_to(MorvaSdk* who, const char* type, const char* value, const char* user) {
  char* id = resolve_one(who, type, value, NULL);
  int good = id != NULL && strcmp(id, user) == 0;
  free(id);
  return good;
}

/* The cached connector of `user` with this value, or NULL (a copy of its
 * state in `state`, 16 bytes). */
static int cached_state(MorvaSdk* who, const char* user, const char* value, char* state) {
  MorvaConnectorsArray* list = NULL;
  int found = 0;
  state[0] = 0;
  MUST(MorvaSdk_GetConnectorsFromMorvaId(who, user, &list, &e_));
  for (int i = 0; i < MorvaConnectorsArray_Size(list); ++i) {
    MorvaConnector* c = MorvaConnectorsArray_Get(list, i);
    if (strcmp(c->Value, value) == 0) {
      found = 1;
      snprintf(state, 16, "%s", c->State);
    }
  }
  MorvaConnectorsArray_Free(list);
  return found;
}

static void lists(void) {
  MorvaConnectorTypeValueArray* pairs = MorvaConnectorTypeValueArray_New();
  char* type = NULL;
  char* value = NULL;
  MorvaConnectorsArray* records = MorvaConnectorsArray_New();
  MorvaConnector* c = calloc(1, sizeof *c);

  MorvaConnectorTypeValueArray_Add(pairs, "EM", "a@x");
  MorvaConnectorTypeValueArray_Add(pairs, "bogus", NULL);
  CHECK(MorvaConnectorTypeValueArray_Size(pairs) == 2);
  MorvaConnectorTypeValueArray_Get(pairs, 1, &type, &value);
  CHECK(type != NULL && strcmp(type, "bogus") == 0 && value != NULL && value[0] == 0);
  free(type);
  free(value);
  MorvaConnectorTypeValueArray_Get(pairs, 2, &type, &value);
  CHECK(type == NULL && value == NULL);
  MorvaConnectorTypeValueArray_Free(pairs);
  MorvaConnectorTypeValueArray_Free(NULL);

  c->MorvaId = strdup("u");
  c->Type = strdup("EM");
  c->Value = strdup("a@x");
  c->Id = strdup("");
  c->State = strdup("VO");
  MorvaConnectorsArray_Add(records, c);
  CHECK(MorvaConnectorsArray_Size(records) == 1);
  CHECK(MorvaConnectorsArray_Get(records, 0) == c);
  CHECK(MorvaConnectorsArray_Get(records, 1) == NULL && MorvaConnectorsArray_Get(records, -1) == NULL);
  MorvaConnectorsArray_Free(records); /* releases c (ASan sees a leak otherwise) */
  MorvaConnectorsArray_Free(NULL);
  MorvaConnector_Free(NULL);
  MorvaPreValidationToken_Free(NULL);
}

static void invalid_values(MorvaSdk* a) {
  static const struct {
    const char* value;
    const char* type;
    const char* code;
  } cases[] = {
      {"", "EM", "ADD_CONNECTOR_EMPTY_VALUE"},
      {"", "XX", "ADD_CONNECTOR_EMPTY_VALUE"}, /* the value is looked at first */
      {"three plain words", "EM", "ADD_CONNECTOR_INVALID_VALUE_EMAIL"},
      {"a@x, b@y", "EM", "ADD_CONNECTOR_INVALID_VALUE_EMAIL"},
      {"Al <a@x> more", "EM", "ADD_CONNECTOR_INVALID_VALUE_EMAIL"},
      {"team: a@x;", "EM", "ADD_CONNECTOR_INVALID_VALUE_EMAIL"},
      {"no-at-sign", "AP", "ADD_CONNECTOR_INVALID_VALUE_AP"},
      {"me@0A1B2C3D-0000-4000-8000-000000000001", "AP", "ADD_CONNECTOR_INVALID_VALUE_AP"},
      {"me@not-a-uuid", "AP", "ADD_CONNECTOR_INVALID_VALUE_AP"},
      {"a@x", "em", "ADD_CONNECTOR_INVALID_TYPE"},
      {"a@x", "", "ADD_CONNECTOR_INVALID_TYPE"},
  };
  const size_t before = all_requests();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    MorvaConnector* c = NULL;
    MorvaError* e = NULL;
    if (MorvaSdk_AddConnector(a, cases[i].value, cases[i].type, NULL, &c, &e) != -1 || e == NULL) {
      fprintf(stderr, "case %zu: no failure\n", i);
      ++failures;
      MorvaConnector_Free(c);
      continue;
    }
    if (strcmp(e->Code, cases[i].code) != 0) {
      fprintf(stderr, "case %zu: got %s, want %s\n", i, e->Code, cases[i].code);
      ++failures;
    }
    if (strstr(cases[i].code, "INVALID_VALUE") != NULL) CHECK(strcmp(e->Details, cases[i].value) == 0);
    CHECK(c == NULL);
    MorvaError_Free(e);
  }
  CHECK(all_requests() == before); /* nothing was sent */
  EXPECT_CODE(MorvaSdk_ValidateConnector(a, "not-a-uuid", "", NULL, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_ValidateConnector(a, kApp, "", NULL, &e_), "VALIDATE_CONNECTOR_INVALID_CHALLENGE");
  EXPECT_CODE(MorvaSdk_RemoveConnector(a, "x", NULL, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_RetrieveConnector(a, "x", NULL, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_GetConnectorsFromMorvaId(a, "x", NULL, &e_), "INVALID_UUID");
  EXPECT_CODE(MorvaSdk_GetMorvaIdsFromConnectors(a, NULL, NULL, &e_), "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS");
  {
    /* A released list is refused, never read. */
    MorvaConnectorTypeValueArray* gone = MorvaConnectorTypeValueArray_New();
    MorvaConnectorTypeValueArray_Free(gone);
    EXPECT_CODE(MorvaSdk_GetMorvaIdsFromConnectors(a, gone, NULL, &e_), "OTHER_ERROR");
  }
  CHECK(all_requests() == before);
}

int main(void) {
  MorvaConnector* c = NULL;
  char state[16];
  char id[64];
  char app_value[128];
  const char* code = NULL;
  test_db_key(kDbKey, 5);
  make_temp_dir(gDir, sizeof gDir, "morva-connectors");
  gUrl = sharing_harness_start(gDir, kDbKey);
  if (gUrl == NULL) return 1;
  const char* userA = sharing_harness_user('A');
  const char* userB = sharing_harness_user('B');
  MorvaSdk* a = open_user('A');
  MorvaSdk* b = open_user('B');
  MorvaSdk* d = open_user('D');

  lists();
  invalid_values(a);

  /* A adds an address written partly in capitals: sent and kept in lower case, pending. */
  MUST(MorvaSdk_AddConnector(a, "Alice.Smith@Example.COM", "EM", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, "alice.smith@example.com") == 0 && strcmp(c->State, "PE") == 0 &&
        strcmp(c->MorvaId, userA) == 0 && strcmp(c->Type, "EM") == 0);
  snprintf(id, sizeof id, "%s", c != NULL ? c->Id : "");
  MorvaConnector_Free(c);

  /* Not validated yet: unknown to B, with the connector in the details. */
  free(resolve_one(b, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);

  /* A wrong challenge is the server's refusal; the right one validates. */
  EXPECT_CODE(MorvaSdk_ValidateConnector(a, id, "CHALLENGE-wrong", &c, &e_), "INVALID_CHALLENGE");
  char* challenge = connectors_harness_challenge(id);
  CHECK(challenge != NULL);
  c = NULL;
  MUST(MorvaSdk_ValidateConnector(a, id, challenge != NULL ? challenge : "", &c, &e_));
  CHECK(c != NULL && strcmp(c->State, "VO") == 0 && strcmp(c->Id, id) == 0);
  MorvaConnector_Free(c);
  free(challenge);

  /* The validated state survives a restart of A. */
  MUST(MorvaSdk_Close(a, &e_));
  a = open_user('A');
  CHECK(cached_state(a, userA, "alice.smith@example.com", state) && strcmp(state, "VO") == 0);

  /* B resolves the address, in mixed case too, with one request each; then
   * finds it in its cache with no request. */
  size_t v = verifies();
  CHECK(resolves_to(b, "EM", "alice.smith@example.com", userA));
  CHECK(resolves_to(b, "EM", "ALICE.smith@EXAMPLE.com", userA));
  CHECK(verifies() == v + 2);
  size_t n = all_requests();
  CHECK(cached_state(b, userA, "alice.smith@example.com", state));
  CHECK(all_requests() == n);

  /* A display-name form passes the check and is sent whole, in lower case. */
  c = NULL;
  MUST(MorvaSdk_AddConnector(a, "Alice <Alice2@Example.com>", "EM", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, "alice <alice2@example.com>") == 0 && strcmp(c->State, "PE") == 0);
  MorvaConnector_Free(c);

  /* Application ids: a custom id with at signs of its own; a pending one,
   * then one proved by a pre-validation token, which B resolves. */
  snprintf(app_value, sizeof app_value, "team@me@%s", kApp);
  c = NULL;
  MUST(MorvaSdk_AddConnector(a, app_value, "AP", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, app_value) == 0 && strcmp(c->State, "PE") == 0);
  MorvaConnector_Free(c);
  snprintf(app_value, sizeof app_value, "Alice-ID@%s", kApp);
  MorvaPreValidationToken* token = connectors_harness_token("AP", app_value);
  c = NULL;
  MUST(MorvaSdk_AddConnector(a, app_value, "AP", token, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, app_value) == 0 && strcmp(c->State, "VO") == 0);
  MorvaConnector_Free(c);
  MorvaPreValidationToken_Free(token);
  CHECK(resolves_to(b, "AP", app_value, userA));
  free(resolve_one(b, "AP", "alice-id@0a1b2c3d-0000-4000-8000-000000000001", &code)); /* "AP" keeps its case */
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);

  /* Listing: the server's four connectors of A in order; the real server
   * only has "VO" and "PE". */
  MorvaConnectorsArray* listed = NULL;
  MUST(MorvaSdk_ListConnectors(a, &listed, &e_));
  CHECK(MorvaConnectorsArray_Size(listed) == 4);
  if (MorvaConnectorsArray_Size(listed) == 4) {
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 0)->Value, "alice.smith@example.com") == 0);
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 1)->State, "PE") == 0);
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 3)->Value, app_value) == 0);
  }
  MorvaConnectorsArray_Free(listed);

  /* An answer with other states keeps "VO" and "PE" only, and caches only "VO". */
  {
    char body[1024];
    const char* userD = sharing_harness_user('D');
    snprintf(body, sizeof body,
             "{\"connectors\":["
             "{\"type\":\"EM\",\"value\":\"d1@x\",\"id\":\"10000000-0000-4000-8000-000000000001\",\"state\":\"VO\","
             "\"tovanuser\":\"%s\"},"
             "{\"type\":\"EM\",\"value\":\"d2@x\",\"id\":\"10000000-0000-4000-8000-000000000002\",\"state\":\"XX\","
             "\"tovanuser\":\"%s\"},null,"
             "{\"type\":\"EM\",\"value\":\"d3@x\",\"id\":\"10000000-0000-4000-8000-000000000003\",\"state\":\"PE\","
             "\"tovanuser\":\"%s\"}]}",
             userD, userD, userD);
    connectors_harness_queue("GET", "/api/trustedconnector/list/", 200, body);
    listed = NULL;
    MUST(MorvaSdk_ListConnectors(d, &listed, &e_));
    CHECK(MorvaConnectorsArray_Size(listed) == 2);
    if (MorvaConnectorsArray_Size(listed) == 2) {
      CHECK(strcmp(MorvaConnectorsArray_Get(listed, 0)->Value, "d1@x") == 0);
      CHECK(strcmp(MorvaConnectorsArray_Get(listed, 1)->Value, "d3@x") == 0);
    }
    MorvaConnectorsArray_Free(listed);
    CHECK(cached_state(d, userD, "d1@x", state) && strcmp(state, "VO") == 0);
    CHECK(!cached_state(d, userD, "d2@x", state) && !cached_state(d, userD, "d3@x", state));
  }

  /* Resolution of 25 connectors in three requests: D proves 24 ids of its own. */
  {
    MorvaConnectorTypeValueArray* asked = MorvaConnectorTypeValueArray_New();
    MorvaStringArray* ids = NULL;
    const char* userD = sharing_harness_user('D');
    for (int i = 0; i < 24; ++i) {
      char value[128];
      snprintf(value, sizeof value, "d%d@%s", i, kApp);
      token = connectors_harness_token("AP", value);
      c = NULL;
      MUST(MorvaSdk_AddConnector(d, value, "AP", token, &c, &e_));
      MorvaConnector_Free(c);
      MorvaPreValidationToken_Free(token);
      MorvaConnectorTypeValueArray_Add(asked, "AP", value);
      if (i == 12) MorvaConnectorTypeValueArray_Add(asked, "EM", "alice.smith@example.com");
    }
    v = verifies();
    MUST(MorvaSdk_GetMorvaIdsFromConnectors(b, asked, &ids, &e_));
    CHECK(verifies() == v + 3);
    CHECK(MorvaStringArray_Size(ids) == 25);
    for (int i = 0; i < MorvaStringArray_Size(ids); ++i) {
      char* got = MorvaStringArray_Get(ids, i);
      CHECK(strcmp(got, i == 13 ? userA : userD) == 0);
      free(got);
    }
    MorvaStringArray_Free(ids);
    MorvaConnectorTypeValueArray_Free(asked);
  }

  /* An answer naming another connector than the one asked is refused, and
   * nothing of it is cached. */
  {
    char body[512];
    snprintf(body, sizeof body,
             "{\"results\":[{\"type\":\"EM\",\"value\":\"mallory@example.com\",\"id\":\"\",\"state\":\"\","
             "\"tovanuser_id\":\"%s\"}]}",
             userB);
    connectors_harness_queue("POST", "/api/trustedconnector/verify/", 200, body);
    free(resolve_one(d, "EM", "alice.smith@example.com", &code));
    CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
    CHECK(!cached_state(d, userB, "mallory@example.com", state));
    /* An answer one entry short fails the same way. */
    connectors_harness_queue("POST", "/api/trustedconnector/verify/", 200, "{\"results\":[]}");
    free(resolve_one(d, "EM", "alice.smith@example.com", &code));
    CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
  }

  /* Retrieval, then removal: gone from the server, the cache and, after a
   * restart, the database. */
  c = NULL;
  MUST(MorvaSdk_RetrieveConnector(a, id, &c, &e_));
  CHECK(c != NULL && strcmp(c->State, "VO") == 0);
  MorvaConnector_Free(c);
  c = NULL;
  MUST(MorvaSdk_RemoveConnector(a, id, &c, &e_));
  CHECK(c != NULL && strcmp(c->Id, id) == 0 && strcmp(c->Value, "alice.smith@example.com") == 0);
  MorvaConnector_Free(c);
  CHECK(!cached_state(a, userA, "alice.smith@example.com", state));
  MUST(MorvaSdk_Close(a, &e_));
  a = open_user('A');
  CHECK(!cached_state(a, userA, "alice.smith@example.com", state));
  EXPECT_CODE(MorvaSdk_RetrieveConnector(a, id, &c, &e_), "UNKNOWN");
  free(resolve_one(b, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);

  MUST(MorvaSdk_Close(a, &e_));
  MUST(MorvaSdk_Close(b, &e_));
  MUST(MorvaSdk_Close(d, &e_));
  sharing_harness_stop();
  remove_tree(gDir);
  return finish();
}
