"""The HTTPS listener the service stand-ins share (tvq_sim.py, report_sim.py): a threading
server on one loopback address and a free port, the port written to a file once it listens."""
import http.server
import os
import ssl


def add_args(ap):
    """The options every stand-in takes: its certificate, key, port file and request log."""
    for name in ("--cert", "--key", "--port-file", "--log"):
        ap.add_argument(name, required=True)


def serve(handler, bind, cert, key, port_file):
    if not bind.startswith("127."):
        raise SystemExit("loopback addresses only")
    srv = http.server.ThreadingHTTPServer((bind, 0), handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(tmp, port_file)
    srv.serve_forever()


def reply(handler, code, ctype, body):
    handler.send_response(code)
    handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)
