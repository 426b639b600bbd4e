#!/usr/bin/env bash
# Rewrites includes and namespaces of C++ files written against the old folders
# (app/ base and OS parts, server/) to core/, platform/, http/, status/ and app/.
# Usage: tools/relayout.sh FILE...   (idempotent; for branches begun before the move)
set -euo pipefail
CORE_H='data_folder|debug_log|json_text|resources|settings_file|store_lock|thread_annotations'
PLAT_H='child_process|os_notify|sleep_blocker|user_registry|utf8'
HTTP_H='access_control|crypto|fake_request|http_server|pairing|png|request|route_table|static_routes|status_keys|ui_channel|websocket'
STAT_H='device_routes|status_payload'
PLAT_SYM='run_child|spawn_child|ChildResult|notify|set_icon|set_notifier_for_tests|notify_send_argv|osascript_notify_argv|xml_escape|toast_xml|toast_script|powershell_encoded|ps_single_quoted|applescript_quoted|cut_chars|_in_temp_dir|install_toast_icon|NotifySystem|NotificationCentre|system_notify|open_mac_centre|_windows_toast|_mac_notify|_mac_notification_id|toast_identity_key|reset_toast_identity_for_tests|UserRegistry|user_registry|set_user_registry_for_tests|EnvLookup|env_text|expand_env_vars|path_utf8|path_from_utf8|SleepBlocker|SLEEP_REASON'
CORE_SYM='init_port|parse_port|program_dir|is_packaged|choose_data_dir|data_dir|set_data_dir|data_path|resource_dir|set_resource_dir|load_pages|index_page|scenes_page'
for f in "$@"; do
  sed -i -E \
    -e "s#include \"app/($CORE_H)\.h\"#include \"core/\1.h\"#" \
    -e "s#include \"app/($PLAT_H)\.h\"#include \"platform/\1.h\"#" \
    -e "s#include \"server/($HTTP_H)\.h\"#include \"http/\1.h\"#" \
    -e "s#include \"server/($STAT_H)\.h\"#include \"status/\1.h\"#" \
    -e "s#include \"server/route_index\.h\"#include \"app/route_index.h\"#" \
    -e "s#\bapp::($CORE_SYM)\b#core::\1#g" \
    -e "s#\bapp::($PLAT_SYM)\b#platform::\1#g" \
    -e "s#\bserver::register_all_routes\b#app::register_all_routes#g" \
    -e "s#\btess::server\b#tess::http#g" \
    -e "s#\bserver::#http::#g" \
    "$f"
done
