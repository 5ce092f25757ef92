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

static const char* kApp = "0a1b2c3d-0000-4000-8000-000000000001";

/* The users the steps share: A adds its addresses, B resolves them, D has
 * connectors of its own; `id` is A's first address, `app_value` its proved
 * application id. */
typedef struct Users {
  MorvaSdk* a;
  MorvaSdk* b;
  MorvaSdk* d;
  const char* userA;
  const char* userB;
  const char* userD;
  char id[64];
  char app_value[128];
} Users;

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

static void connector_lists_hold_and_release_their_records(void) {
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

static void invalid_values_and_types_are_refused_before_sending(MorvaSdk* a) {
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

/* A adds an address written partly in capitals: sent and kept in lower case, pending. */
static void an_added_address_is_kept_in_lower_case_and_pending(Users* u) {
  MorvaConnector* c = NULL;
  MUST(MorvaSdk_AddConnector(u->a, "Alice.Smith@Example.COM", "EM", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, "alice.smith@example.com") == 0 && strcmp(c->State, "PE") == 0 &&
        strcmp(c->MorvaId, u->userA) == 0 && strcmp(c->Type, "EM") == 0);
  snprintf(u->id, sizeof u->id, "%s", c != NULL ? c->Id : "");
  MorvaConnector_Free(c);
}

/* Not validated yet: unknown to B, with the connector in the details. */
static void a_pending_address_is_unknown_to_others(Users* u) {
  const char* code = NULL;
  free(resolve_one(u->b, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
}

/* A wrong challenge is the server's refusal; the right one validates. */
static void only_the_right_challenge_validates(Users* u) {
  MorvaConnector* c = NULL;
  EXPECT_CODE(MorvaSdk_ValidateConnector(u->a, u->id, "CHALLENGE-wrong", &c, &e_), "INVALID_CHALLENGE");
  char* challenge = connectors_harness_challenge(u->id);
  CHECK(challenge != NULL);
  c = NULL;
  MUST(MorvaSdk_ValidateConnector(u->a, u->id, challenge != NULL ? challenge : "", &c, &e_));
  CHECK(c != NULL && strcmp(c->State, "VO") == 0 && strcmp(c->Id, u->id) == 0);
  MorvaConnector_Free(c);
  free(challenge);
}

static void validated_state_survives_a_restart(Users* u) {
  char state[16];
  MUST(MorvaSdk_Close(u->a, &e_));
  u->a = open_db("A");
  CHECK(cached_state(u->a, u->userA, "alice.smith@example.com", state) && strcmp(state, "VO") == 0);
}

/* B resolves the address, in mixed case too, with one request each; then
 * finds it in its cache with no request. */
static void others_resolve_a_validated_address_then_find_it_cached(Users* u) {
  char state[16];
  size_t v = verifies();
  CHECK(resolves_to(u->b, "EM", "alice.smith@example.com", u->userA));
  CHECK(resolves_to(u->b, "EM", "ALICE.smith@EXAMPLE.com", u->userA));
  CHECK(verifies() == v + 2);
  size_t n = all_requests();
  CHECK(cached_state(u->b, u->userA, "alice.smith@example.com", state));
  CHECK(all_requests() == n);
}

/* A display-name form passes the check and is sent whole, in lower case. */
static void a_display_name_form_is_sent_whole_in_lower_case(Users* u) {
  MorvaConnector* c = NULL;
  MUST(MorvaSdk_AddConnector(u->a, "Alice <Alice2@Example.com>", "EM", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, "alice <alice2@example.com>") == 0 && strcmp(c->State, "PE") == 0);
  MorvaConnector_Free(c);
}

/* Application ids: a custom id with at signs of its own; a pending one,
 * then one proved by a pre-validation token, which B resolves. */
static void application_ids_are_pending_or_proved_by_a_token(Users* u) {
  MorvaConnector* c = NULL;
  const char* code = NULL;
  char custom[128];
  snprintf(custom, sizeof custom, "team@me@%s", kApp);
  MUST(MorvaSdk_AddConnector(u->a, custom, "AP", NULL, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, custom) == 0 && strcmp(c->State, "PE") == 0);
  MorvaConnector_Free(c);
  snprintf(u->app_value, sizeof u->app_value, "Alice-ID@%s", kApp);
  MorvaPreValidationToken* token = connectors_harness_token("AP", u->app_value);
  c = NULL;
  MUST(MorvaSdk_AddConnector(u->a, u->app_value, "AP", token, &c, &e_));
  CHECK(c != NULL && strcmp(c->Value, u->app_value) == 0 && strcmp(c->State, "VO") == 0);
  MorvaConnector_Free(c);
  MorvaPreValidationToken_Free(token);
  CHECK(resolves_to(u->b, "AP", u->app_value, u->userA));
  free(resolve_one(u->b, "AP", "alice-id@0a1b2c3d-0000-4000-8000-000000000001", &code)); /* "AP" keeps its case */
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
}

/* Listing: the server's four connectors of A in order; the real server
 * only has "VO" and "PE". */
static void listing_gives_the_servers_connectors_in_order(Users* u) {
  MorvaConnectorsArray* listed = NULL;
  MUST(MorvaSdk_ListConnectors(u->a, &listed, &e_));
  CHECK(MorvaConnectorsArray_Size(listed) == 4);
  if (MorvaConnectorsArray_Size(listed) == 4) {
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 0)->Value, "alice.smith@example.com") == 0);
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 1)->State, "PE") == 0);
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 3)->Value, u->app_value) == 0);
  }
  MorvaConnectorsArray_Free(listed);
}

/* An answer with other states keeps "VO" and "PE" only, and caches only "VO". */
static void listing_keeps_known_states_and_caches_only_validated_ones(Users* u) {
  char body[1024];
  char state[16];
  MorvaConnectorsArray* listed = NULL;
  snprintf(body, sizeof body,
           "{\"connectors\":["
           "{\"type\":\"EM\",\"value\":\"d1@x\",\"id\":\"10000000-0000-4000-8000-000000000001\",\"state\":\"VO\","
           "\"tovanuser\":\"%s\"},"
           "{\"type\":\"EM\",\"value\":\"d2@x\",\"id\":\"10000000-0000-4000-8000-000000000002\",\"state\":\"XX\","
           "\"tovanuser\":\"%s\"},null,"
           "{\"type\":\"EM\",\"value\":\"d3@x\",\"id\":\"10000000-0000-4000-8000-000000000003\",\"state\":\"PE\","
           "\"tovanuser\":\"%s\"}]}",
           u->userD, u->userD, u->userD);
  connectors_harness_queue("GET", "/api/trustedconnector/list/", 200, body);
  MUST(MorvaSdk_ListConnectors(u->d, &listed, &e_));
  CHECK(MorvaConnectorsArray_Size(listed) == 2);
  if (MorvaConnectorsArray_Size(listed) == 2) {
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 0)->Value, "d1@x") == 0);
    CHECK(strcmp(MorvaConnectorsArray_Get(listed, 1)->Value, "d3@x") == 0);
  }
  MorvaConnectorsArray_Free(listed);
  CHECK(cached_state(u->d, u->userD, "d1@x", state) && strcmp(state, "VO") == 0);
  CHECK(!cached_state(u->d, u->userD, "d2@x", state) && !cached_state(u->d, u->userD, "d3@x", state));
}

/* Resolution of 25 connectors in three requests: D proves 24 ids of its own. */
static void resolution_asks_in_chunks_of_ten(Users* u) {
  MorvaConnectorTypeValueArray* asked = MorvaConnectorTypeValueArray_New();
  MorvaStringArray* ids = NULL;
  for (int i = 0; i < 24; ++i) {
    char value[128];
    MorvaConnector* c = NULL;
    snprintf(value, sizeof value, "d%d@%s", i, kApp);
    MorvaPreValidationToken* token = connectors_harness_token("AP", value);
    MUST(MorvaSdk_AddConnector(u->d, value, "AP", token, &c, &e_));
    MorvaConnector_Free(c);
    MorvaPreValidationToken_Free(token);
    MorvaConnectorTypeValueArray_Add(asked, "AP", value);
    if (i == 12) MorvaConnectorTypeValueArray_Add(asked, "EM", "alice.smith@example.com");
  }
  const size_t v = verifies();
  MUST(MorvaSdk_GetMorvaIdsFromConnectors(u->b, asked, &ids, &e_));
  CHECK(verifies() == v + 3);
  CHECK(MorvaStringArray_Size(ids) == 25);
  for (int i = 0; i < MorvaStringArray_Size(ids); ++i) {
    char* got = MorvaStringArray_Get(ids, i);
    CHECK(strcmp(got, i == 13 ? u->userA : u->userD) == 0);
    free(got);
  }
  MorvaStringArray_Free(ids);
  MorvaConnectorTypeValueArray_Free(asked);
}

/* An answer naming another connector than the one asked is refused, and
 * nothing of it is cached; an answer one entry short fails the same way. */
static void an_answer_naming_other_connectors_is_refused(Users* u) {
  char body[512];
  char state[16];
  const char* code = NULL;
  snprintf(body, sizeof body,
           "{\"results\":[{\"type\":\"EM\",\"value\":\"mallory@example.com\",\"id\":\"\",\"state\":\"\","
           "\"tovanuser_id\":\"%s\"}]}",
           u->userB);
  connectors_harness_queue("POST", "/api/trustedconnector/verify/", 200, body);
  free(resolve_one(u->d, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
  CHECK(!cached_state(u->d, u->userB, "mallory@example.com", state));
  connectors_harness_queue("POST", "/api/trustedconnector/verify/", 200, "{\"results\":[]}");
  free(resolve_one(u->d, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
}

/* Retrieval, then removal: gone from the server, the cache and, after a
 * restart, the database. */
static void a_removed_connector_is_gone_everywhere(Users* u) {
  MorvaConnector* c = NULL;
  char state[16];
  const char* code = NULL;
  MUST(MorvaSdk_RetrieveConnector(u->a, u->id, &c, &e_));
  CHECK(c != NULL && strcmp(c->State, "VO") == 0);
  MorvaConnector_Free(c);
  c = NULL;
  MUST(MorvaSdk_RemoveConnector(u->a, u->id, &c, &e_));
  CHECK(c != NULL && strcmp(c->Id, u->id) == 0 && strcmp(c->Value, "alice.smith@example.com") == 0);
  MorvaConnector_Free(c);
  CHECK(!cached_state(u->a, u->userA, "alice.smith@example.com", state));
  MUST(MorvaSdk_Close(u->a, &e_));
  u->a = open_db("A");
  CHECK(!cached_state(u->a, u->userA, "alice.smith@example.com", state));
  c = NULL;
  EXPECT_CODE(MorvaSdk_RetrieveConnector(u->a, u->id, &c, &e_), "UNKNOWN");
  free(resolve_one(u->b, "EM", "alice.smith@example.com", &code));
  CHECK(strcmp(code, "GET_MORVA_IDS_UNKNOWN_CONNECTORS") == 0);
}

int main(void) {
  Users u;
  memset(&u, 0, sizeof u);
  TestScene* scene = scene_begin("morva-connectors");
  scene->url = sharing_harness_start(scene->dir, scene->key);
  if (scene->url == NULL) return 1;
  u.userA = sharing_harness_user('A');
  u.userB = sharing_harness_user('B');
  u.userD = sharing_harness_user('D');
  u.a = open_db("A");
  u.b = open_db("B");
  u.d = open_db("D");

  connector_lists_hold_and_release_their_records();
  invalid_values_and_types_are_refused_before_sending(u.a);
  an_added_address_is_kept_in_lower_case_and_pending(&u);
  a_pending_address_is_unknown_to_others(&u);
  only_the_right_challenge_validates(&u);
  validated_state_survives_a_restart(&u);
  others_resolve_a_validated_address_then_find_it_cached(&u);
  a_display_name_form_is_sent_whole_in_lower_case(&u);
  application_ids_are_pending_or_proved_by_a_token(&u);
  listing_gives_the_servers_connectors_in_order(&u);
  listing_keeps_known_states_and_caches_only_validated_ones(&u);
  resolution_asks_in_chunks_of_ten(&u);
  an_answer_naming_other_connectors_is_refused(&u);
  a_removed_connector_is_gone_everywhere(&u);

  MUST(MorvaSdk_Close(u.a, &e_));
  MUST(MorvaSdk_Close(u.b, &e_));
  MUST(MorvaSdk_Close(u.d, &e_));
  sharing_harness_stop();
  return finish();
}
