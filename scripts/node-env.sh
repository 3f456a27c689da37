# Sourced by the other scripts (from the repository root): puts a Node.js new enough for the
# page and the end-to-end tests (>= 20.10) first on PATH. The machine's own is used when it is
# new enough; else the one that `fetch_project_node` (deps.sh) unpacked into build/node from the
# npm registry's node-linux-<arch> package. Debian 12's own Node.js is 18.x.
QUARVEL_NODE_VERSION=20.20.2
QUARVEL_NODE_DIR="$PWD/build/node"

# Whether the node program $1 runs and is at least 20.10.
node_new_enough() {
  local version major minor
  version=$("$1" --version 2>/dev/null) || return 1
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  (( major > 20 || (major == 20 && minor >= 10) ))
}

# Puts build/node/bin first on PATH when the machine's node is missing or too old.
use_project_node() {
  node_new_enough node && return 0
  if node_new_enough "$QUARVEL_NODE_DIR/bin/node"; then
    case ":$PATH:" in
      *":$QUARVEL_NODE_DIR/bin:"*) ;;
      *) export PATH="$QUARVEL_NODE_DIR/bin:$PATH" ;;
    esac
    return 0
  fi
  return 1
}

# Unpacks Node.js $QUARVEL_NODE_VERSION from the npm registry into build/node (the machine's
# npm fetches it and checks its integrity), unless a new enough node is there already.
fetch_project_node() {
  use_project_node && return 0
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64 | arm64) arch=arm64 ;;
    *) echo "no Node.js package for $(uname -m): install Node.js >= 20.10 first" >&2; return 1 ;;
  esac
  echo "the machine's Node.js is $(node --version 2>/dev/null || echo missing); fetching Node.js $QUARVEL_NODE_VERSION into build/node"
  local tmp
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && npm pack --silent --loglevel=error "node-linux-$arch@$QUARVEL_NODE_VERSION" >/dev/null); then
    rm -rf "$tmp"
    echo "could not fetch node-linux-$arch@$QUARVEL_NODE_VERSION from the npm registry" >&2
    return 1
  fi
  rm -rf "$QUARVEL_NODE_DIR"
  mkdir -p "$QUARVEL_NODE_DIR"
  tar -xzf "$tmp"/node-linux-*.tgz -C "$QUARVEL_NODE_DIR" --strip-components=1
  rm -rf "$tmp"
  use_project_node
}
