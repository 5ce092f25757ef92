#include "fake_server/routes.hpp"

namespace morva::fake_server {

void AddAllRoutes(ApiServer& server) {
  AddUserRoutes(server);
  AddChainRoutes(server);
  AddDeviceRoutes(server);
  AddMissingKeyRoutes(server);
  AddMessageRoutes(server);
  AddTmrRoutes(server);
  AddGroupKeyRoutes(server);  // contacts
  AddGroupRoutes(server);     // groups
  AddConnectorRoutes(server);
  // Later topics (groups, connectors, users check...) add their call here.
}

}  // namespace morva::fake_server
