#!/usr/bin/env bash
# Starts the identity provider on defaults under $TARV_VAR_DIR/keyfold: a data
# folder with iam.yaml, a self-signed CA with a server and a client
# certificate (made once), then the program in the background. Prints the
# three listening addresses and writes the pid to $TARV_PID_FILE.
set -euo pipefail
bin="${TARV_BUILD_DIR:?}/bin/TARV Keyfold.main"
if [ ! -x "$bin" ]; then
  echo "keyfold: $bin is not built; skipped"
  exit 0
fi

base="${TARV_VAR_DIR:?}/keyfold"
data="$base/data"
certs="$base/certs"
umask 077
mkdir -p "$data" "$certs"
chmod 700 "$base" "$data" "$certs"

# The public listeners stay on loopback unless KEYFOLD_LISTEN_ADDRESS says
# otherwise (empty: every interface).
listen_address="${KEYFOLD_LISTEN_ADDRESS-127.0.0.1}"
public_port="${KEYFOLD_PORT:-9443}"
mtls_port="${KEYFOLD_MTLS_PORT:-9476}"
local_port="${KEYFOLD_TOKENIZER_PORT:-9445}"

if [ ! -s "$certs/ca.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
    -subj "/CN=Keyfold Local CA" -keyout "$certs/ca.key" -out "$certs/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  for who in server client; do
    if [ "$who" = server ]; then
      ext="subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth"
    else
      ext="extendedKeyUsage=clientAuth"
    fi
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=keyfold-$who" \
      -keyout "$certs/$who.key" -out "$certs/$who.csr" 2>/dev/null
    openssl x509 -req -in "$certs/$who.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
      -days 825 -out "$certs/$who.pem" -extfile <(printf "$ext\n") 2>/dev/null
    rm -f "$certs/$who.csr"
  done
fi

cat > "$data/iam.yaml" <<YAML
idp-oidc:
  port: $public_port
  mtlsport: $mtls_port
  log-mode: production
  max-content-length: 1048576
  access-token-expiry: 1h
  refresh-token-timeout: 24h
  refresh-token-max-lifetime: 720h
  auth-session-expiry: 10m
  code-exchange-expiry: 10m
  public-client-ttl: 24h
  limit-bucket-size: 100
  limit-refill-rate: 10
  datadir: $data
  listen-address: "$listen_address"
certificates:
  ca-cert-file: $certs/ca.pem
  server-cert-file: $certs/server.pem
  server-key-file: $certs/server.key
  client-cert-file: $certs/client.pem
  client-key-file: $certs/client.key
authentication:
  provider: local-auth
local-auth:
  login-attempt-threshold: 5
  login-base-modifier: 30s
tokenizer:
  port: $local_port
  jwt-keys-rotation-interval: 24h
YAML

cd "$(dirname "$bin")"
# The program writes every log line to its size-rotated file under
# $data/logs and mirrors it on standard output; only standard error (start-up
# failures, panics) is kept beside it, so nothing here grows without bound.
log="$data/logs/TARV Keyfold.main.log"
# The login page's product name has no file key: it comes from the
# environment only (PARENT_APP_PRODUCT_NAME); without it the program stops.
PARENT_APP_PRODUCT_NAME="${PARENT_APP_PRODUCT_NAME:-TARV Lumestra Server}" nohup "$bin" -conf "$data/iam.yaml" \
  >/dev/null 2>"$base/console.log" &
pid=$!
for _ in $(seq 1 100); do
  if curl -sk --max-time 1 "https://127.0.0.1:$public_port/v1/health" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "keyfold: failed to start, see $base/console.log and $log" >&2
    tail -n 5 "$base/console.log" "$log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
shown="${listen_address:-0.0.0.0}"
echo "keyfold: public TLS   https://$shown:$public_port (GET /v1/health)"
echo "keyfold: public mTLS  https://$shown:$mtls_port (client certificate $certs/client.pem)"
echo "keyfold: local TLS    https://127.0.0.1:$local_port"
echo "keyfold: log file $log"
echo "$pid" >"${TARV_PID_FILE:-/dev/null}"
