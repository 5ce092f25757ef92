// Registration of the fake API server's routes, one function per topic file.
// A new topic adds its declaration here and one call in AddAllRoutes
// (routes.cpp).
#pragma once

namespace morva::fake_server {

class ApiServer;

void AddUserRoutes(ApiServer& server);        // user_routes.cpp: accounts, login, search, heartbeat, JWT
void AddChainRoutes(ApiServer& server);       // chain_routes.cpp: chain listing, extension, users check
void AddDeviceRoutes(ApiServer& server);      // device_routes.cpp: add, validate, renew, revoke devices
void AddMissingKeyRoutes(ApiServer& server);  // missing_key_routes.cpp: keys missing for new devices
void AddMessageRoutes(ApiServer& server);     // message_routes.cpp: sessions, keys, proxies, revocation
void AddTmrRoutes(ApiServer& server);         // tmr_routes.cpp: two-man-rule accesses
// ---- contacts
void AddGroupKeyRoutes(ApiServer& server);  // group_key_routes.cpp: key generations and members of seeded groups
// ---- groups
void AddGroupRoutes(ApiServer& server);  // group_routes.cpp: creation, chain start, membership, admins

// ---- connectors
void AddConnectorRoutes(ApiServer& server);  // connector_routes.cpp: add, validate, remove, list, verify

// Calls every function above (and those of later topics: groups,
// connectors...), in the order routes are consulted.
void AddAllRoutes(ApiServer& server);

}  // namespace morva::fake_server
