#!/bin/sh
# A stand-in for the Supabase command-line program in tests: every call is
# logged to $FAKE_SUPABASE_LOG; the stack's state (stopped, running, broken,
# nojson) is the text of $FAKE_SUPABASE_STATE. The status document holds a
# number under S3_PROTOCOL_ACCESS_KEY_SECRET, a value that is not a text.
log=${FAKE_SUPABASE_LOG:?}; state=${FAKE_SUPABASE_STATE:?}
echo "$*" >> "$log"
[ "$1" = --version ] && { echo "2.20.0"; exit 0; }
[ "$1" = --workdir ] || { echo "no --workdir" >&2; exit 2; }
dir=$2; shift 2
case "$1" in
  init) mkdir -p "$dir/supabase"
    printf '# made by init\r\nproject_id = "%s"\r\n[api]\r\n  port = 54321\r\n' "$(basename "$dir")" > "$dir/supabase/config.toml";;
  status)
    case "$(cat "$state" 2>/dev/null)" in
      running) echo "A new version of Supabase CLI is available"
        echo '{"API_URL":"http://127.0.0.1:'"${FAKE_SUPABASE_API_PORT:-1}"'","STUDIO_URL":"http://127.0.0.1:54323",'
        echo '"ANON_KEY":"","PUBLISHABLE_KEY":"  sb_publishable_x  ","SERVICE_ROLE_KEY":"eyJ.service",'
        echo '"JWT_SECRET":"jwt-s3cret","DB_URL":"postgresql://postgres:pg-pass@127.0.0.1:54322/postgres",'
        echo '"SECRET_KEY":"sb_secret_y","S3_PROTOCOL_ACCESS_KEY_SECRET":42}'
        echo "trailing notice";;
      broken) echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock" >&2; exit 1;;
      nojson) echo "all good";;
      *) echo "Stopped services: [supabase_db_rez-supabase]" >&2; exit 1;;
    esac;;
  start) echo running > "$state"; echo '{}';;
  stop) echo stopped > "$state"; echo "Stopped supabase local development setup.";;
  *) echo "unknown command $1" >&2; exit 1;;
esac
