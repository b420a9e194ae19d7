#!/bin/bash
# A stand-in for the docker command-line program in tests: Docker itself
# cannot run here. Every call is logged to $FAKE_DOCKER_LOG as one line of
# its arguments (an --env-file also logs the file's mode and text); the
# containers and images live as files under $FAKE_DOCKER_STATE.
state=${FAKE_DOCKER_STATE:?}
echo "$*" >> "${FAKE_DOCKER_LOG:?}"
cmd=$1; shift
case "$cmd" in
  info)
    [ -e "$state/info_fails" ] && { echo "Cannot connect to the Docker daemon" >&2; exit 1; }
    echo "24.0.7";;
  inspect)
    tmpl=$2; name=$3; dir="$state/containers/$name"
    [ -d "$dir" ] || { echo "Error: No such object: $name" >&2; exit 1; }
    case "$tmpl" in
      *State.Status*) cat "$dir/status";;
      *Config.Image*) cat "$dir/image";;
      *Config.Env*) cat "$dir/env";;
      *HostPort*) [ -e "$dir/port" ] && printf '%s' "$(cat "$dir/port")"; echo;;
    esac;;
  volume)
    [ -e "$state/volumes/$2" ] || { echo "Error response from daemon: get $2: no such volume" >&2; exit 1; }
    echo "[{\"Name\":\"$2\"}]";;
  image)
    grep -qxF "$2" "$state/images" 2>/dev/null || { echo "Error: No such image: $2" >&2; exit 1; }
    echo "[]";;
  pull) echo "$1" >> "$state/images"; echo "pulled $1";;
  build)
    image=$2
    echo "#1 building $image"
    echo "#2 progress on stderr" >&2
    # A chatty build: many lines on both streams and one line of 100 KB.
    if [ -n "$FAKE_DOCKER_BUILD_CHATTER" ]; then
      i=0
      while [ $i -lt "$FAKE_DOCKER_BUILD_CHATTER" ]; do echo "step $i"; echo "note $i" >&2; i=$((i + 1)); done
      head -c 100000 /dev/zero | tr '\0' x; echo " end of the long line"
    fi
    sleep "${FAKE_DOCKER_BUILD_SECONDS:-0}"
    [ -e "$state/build_fails" ] && { echo "#3 ERROR: failed to solve" >&2; exit 1; }
    echo "$image" >> "$state/images"; echo "#3 DONE";;
  run)
    env=$(mktemp)
    while [ $# -gt 0 ]; do
      case "$1" in
        -d) shift;;
        --name) name=$2; shift 2;;
        --restart|-v) shift 2;;
        -p) p=${2#127.0.0.1:}; port=${p%%:*}; shift 2;;
        --env-file)
          echo "env-file mode=$(stat -c %a "$2") lines=$(wc -l < "$2") text=$(cat "$2")" >> "$FAKE_DOCKER_LOG"
          cat "$2" >> "$env"; shift 2;;
        -e) echo "$2" >> "$env"; shift 2;;
        *) image=$1; break;;
      esac
    done
    dir="$state/containers/$name"
    [ -d "$dir" ] && { echo "Conflict. The container name \"/$name\" is already in use" >&2; rm -f "$env"; exit 125; }
    mkdir -p "$dir"; mv "$env" "$dir/env"; echo running > "$dir/status"; echo "$image" > "$dir/image"
    echo "$port" > "$dir/port"; echo "c0ffee$name";;
  start) [ -d "$state/containers/$1" ] || { echo "Error: No such container: $1" >&2; exit 1; }
    echo running > "$state/containers/$1/status"; echo "$1";;
  rm) rm -rf "$state/containers/$2"; echo "$2";;
  ps) # ps -a --filter name=<regex> --format ...: the names of the containers kept here that match
    filter=.; while [ $# -gt 0 ]; do [ "$1" = --filter ] && filter=${2#name=}; shift; done
    ls "$state/containers" 2>/dev/null | grep -E -- "$filter";;
  logs) n=$2; name=$3
    [ -d "$state/containers/$name" ] || { echo "Error: No such container: $name" >&2; exit 1; }
    i=1; while [ "$i" -le "$n" ]; do echo "$name log $i"; i=$((i+1)); done;;
  exec) [ "$1" = -u ] && shift 2
    [ "$(cat "$state/containers/$1/status" 2>/dev/null)" = running ] || { echo "no response" >&2; exit 2; }
    echo "/var/run/postgresql:5432 - accepting connections";;
  network)
    [ -e "$state/network_fails" ] && { echo "network plugin missing" >&2; exit 1; }
    if [ "$1" = create ]; then
      mkdir -p "$state/networks"
      [ -e "$state/networks/$2" ] && { echo "Error response from daemon: network with name $2 Already Exists" >&2; exit 1; }
      touch "$state/networks/$2"
    fi
    echo ok;;
  compose)
    # compose [-p P] [-f F] <sub> ...: a project runs while $state/compose/P exists.
    project=; file=
    while [ $# -gt 0 ]; do
      case "$1" in -p) project=$2; shift 2;; -f) file=$2; shift 2;; *) break;; esac
    done
    sub=$1; shift; d="$state/compose/$project"
    [ -e "$state/compose_fails" ] && [ "$sub" != ps ] && { echo "compose $sub: the engine refused"; exit 1; }
    sleep "${FAKE_DOCKER_COMPOSE_SECONDS:-0}"
    case "$sub" in
      up) mkdir -p "$d"; echo "$file" > "$d/file"; echo " Container $project-1  Started" >&2;;
      down) rm -rf "$d"; echo " Container $project-1  Removed" >&2;;
      pull) echo " Pulled" >&2;;
      exec) echo "${FAKE_DOCKER_EXEC_OUT:-ran}";;
      ps) if [ -d "$d" ]; then echo "[{\"Name\":\"$project-1\",\"State\":\"running\"}]"; else echo "[]"; fi;;
      logs) n=3; while [ $# -gt 0 ]; do [ "$1" = --tail ] && n=$2; shift; done
        i=1; while [ "$i" -le "$n" ]; do echo "$project | line $i"; i=$((i+1)); done;;
      *) echo "fake docker: unknown compose command $sub" >&2; exit 1;;
    esac;;
  *) echo "fake docker: unknown command $cmd" >&2; exit 1;;
esac
