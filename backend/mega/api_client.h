#pragma once
// The mega backend's client session over the service client of backend/mega/api: what the
// backend's production factory makes.
//
//   ClientPtr c = NewAPIClient();
//   c->SetHTTPClient(http); c->SetRetries(10);
//   if (Error err = c->Login(ctx, user, password)) ...;
//
// The service's "not found" code becomes ErrNotFound(); other failures pass through as the
// service client reports them (naming the command). Thread-safety: as Client.
#include "backend/mega/client.h"

namespace zorvex::backend::mega {

ClientPtr NewAPIClient();

}  // namespace zorvex::backend::mega
