#pragma once

#include "core/json_text.h"
#include "http/route_table.h"

namespace tess::show {

// /show/new, /show/open, /show/save, /show/saveas (host class). The file dialogs run before
// any lock is taken: the request thread waits for the user with nothing held.
void register_show_routes(http::RouteTable& routes);

// The replies of the four routes, for the routes and the desktop shell.
Json show_new_reply();
Json show_open_reply();
// save_as false: the current file when there is one, else the save dialog.
Json show_save_reply(bool save_as);

}  // namespace tess::show
