#!/usr/bin/env bash
# Installs what is missing, builds what it serves (the serve preset: tcapi,
# the module and the platform libraries, in build/serve, apart from the test
# builds), creates a simulated router appliance in ./demo-root (once) and
# serves the web API on it.
#
#   scripts/serve-demo.sh            # listens on 127.0.0.1:8080
#   TCAPI_LISTEN=127.0.0.1:9090 scripts/serve-demo.sh
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

listen="${TCAPI_LISTEN:-127.0.0.1:8080}"
# curl for the example requests printed below.
bash scripts/install-deps.sh curl

cmake --preset serve >/dev/null
cmake --build --preset serve
tcapi=build/serve/bin/tcapi

if [[ ! -e demo-root ]]; then
  "$tcapi" init-root demo-root --demo
fi
# Kernel mode on real devices in a network namespace of the demo's own where one can be made,
# else plan mode; one line says which.
eval "$(bash scripts/demo-netns.sh setup "$tcapi" demo-root $$)"

base="http://${listen}/api"
# The API token stays the same from one run to the next; serve creates it.
token_file=demo-root/.tcapi-token
auth='-H "Authorization: Bearer $(cat '"$token_file"')" -H "Content-Type: application/json"'
rule='{"enabled":true,"protocol":"tcp","minrate":1000,"maxrate":5000,"source":"all","ip_direction":"src","port_type":"SELF","port_num":"80,443","port_direction":"dest"}'
cat <<EOF

Example requests (one per method):

  curl -s ${auth} -d '{"adapter":"eth0"}' ${base}/ORVI.Core.Network.TrafficControl.Rules/1/load
  curl -s ${auth} -d '{"adapter":"eth0","rules":[${rule}]}' ${base}/ORVI.Core.Network.TrafficControl.Rules/1/save
  curl -s ${auth} -d '{"direction":"upload"}' ${base}/ORVI.Core.Network.TrafficControl.RouterRules/1/load
  curl -s ${auth} -d '{"direction":"upload","rules":[${rule}]}' ${base}/ORVI.Core.Network.TrafficControl.RouterRules/1/save

The same without a server: ${tcapi} call ORVI.Core.Network.TrafficControl.Rules load '{"adapter":"eth0"}' --root demo-root
Stop the server with Ctrl-C. Open the address tcapi prints below ("tcapi: open http://...#token=...").

EOF
exec "$tcapi" serve --root demo-root --listen "$listen" --token-file "$token_file" --log-stderr
