# shellcheck shell=bash
# Sourced by the scripts that install Debian packages: apt-get runs as root, or through sudo.
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# install_missing WHO PACKAGE...: installs the packages that are not installed yet; WHO names the
# script in the message that says so.
install_missing() {
    local who=$1
    shift
    local missing=() p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "$who: installing ${missing[*]}"
        "${sudo_cmd[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
            --no-install-recommends "${missing[@]}"
    fi
}
