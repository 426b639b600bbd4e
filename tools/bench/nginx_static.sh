# Sourced by the throughput benchmarks: start_nginx DIR PORT TYPES starts Debian's nginx with
# 2 workers serving DIR on 127.0.0.1:PORT (TYPES: an nginx types block body), no access log,
# "Cache-Control: no-store" like Tessarine's replies. Sets NGINX_PID.
start_nginx() {
  local root=$1 port=$2 types=$3 conf
  conf=$(mktemp "$root/../nginx-XXXXXX.conf")
  cat >"$conf" <<CONF
worker_processes 2;
daemon off;
pid $conf.pid;
error_log $conf.err;
events { worker_connections 1024; }
http {
  access_log off;
  types { $types }
  server {
    listen 127.0.0.1:$port;
    root $root;
    location / { add_header Cache-Control no-store; }
  }
}
CONF
  chmod -R a+rX "$(dirname "$root")"
  nginx -c "$conf" &
  NGINX_PID=$!
}
