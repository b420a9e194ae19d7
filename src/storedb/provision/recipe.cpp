// The build recipe of the next database's image and its description.
#include "storedb/provision/provision.hpp"

namespace rez::provision {

// Holds two fixed texts, the Dockerfile for the next database's image and the README that
// describes it, and hands each out as a view. The views point at string literals, so they stay
// valid for the life of the process and the caller frees nothing. Nothing is substituted in C++:
// the versions are Docker build arguments in the first text and are written again by hand in the
// second, so an upgrade means editing both. The texts also share facts the running container
// depends on: the data folder that holds the vault key and the libraries preloaded at start.
std::string_view next_dockerfile() {
  // The DOCKER delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, as in "$(command -v pg_config)", which would end a raw string without one. The text
  // starts right after the opening parenthesis since the syntax line counts only at the top of a
  // Dockerfile. Arguments declared before the first FROM are declared again in each stage that
  // uses them, or they would be empty there. The image tag 19beta3 and the file name
  // pg_graphql--1.6.2.sql are literals, so a new PG_MAJOR or PGGRAPHQL_TAG does not carry them
  // along.
  static constexpr std::string_view kText = R"DOCKER(# syntax=docker/dockerfile:1
#
# rez-postgres-next:19 — the parallel "next" database of Rez: a newer Postgres
# tried beside the current one before the data moves to it. No registry offers
# this combination, so Rez builds it on this machine, once:
#
#   PostgreSQL 19beta3 (Debian trixie)  pgvector v0.8.6
#   Apache AGE, branch PG19              pg_graphql v1.6.2 (patched for 19)
#   supabase_vault v0.3.1
#
# pg_graphql is a Rust extension: it is built in a stage of its own with the
# toolchain and extension build framework its build instructions name, and
# only the packaged files are copied into the final image.
#
# supabase_vault reads its root key through pgsodium_getkey, which keeps the
# key in vault_root.key inside $PGDATA: it lives in the data volume and
# survives a rebuild of the image.

ARG PG_MAJOR=19
ARG PGVECTOR_TAG=v0.8.6
ARG AGE_BRANCH=PG19
ARG PGGRAPHQL_TAG=v1.6.2
ARG VAULT_TAG=v0.3.1
ARG PGRX_VERSION=0.19.2

FROM postgres:19beta3 AS pggraphql-builder
ARG PG_MAJOR
ARG PGGRAPHQL_TAG
ARG PGRX_VERSION
ENV RUSTUP_HOME=/usr/local/rustup \
    CARGO_HOME=/usr/local/cargo \
    PATH=/usr/local/cargo/bin:$PATH
RUN set -eux; \
    apt-get update; \
    apt-mark hold locales; \
    apt-get install -y --no-install-recommends \
      build-essential git ca-certificates curl postgresql-server-dev-${PG_MAJOR} \
      libreadline-dev zlib1g-dev pkg-config libssl-dev clang; \
    curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs \
      | sh -s -- -y --default-toolchain stable --profile minimal; \
    rustc --version; cargo --version
RUN cargo install --locked cargo-pgrx --version "${PGRX_VERSION}"
RUN cargo pgrx init --pg${PG_MAJOR}="$(command -v pg_config)"
RUN set -eux; \
    git clone --depth 1 --branch "${PGGRAPHQL_TAG}" https://github.com/supabase/pg_graphql.git /tmp/pg_graphql; \
    cd /tmp/pg_graphql; \
    sed -i "s/^default = \[\"pg18\"\]/default = [\"pg${PG_MAJOR}\"]/" Cargo.toml; \
    sed -i "/^pg18 = /a pg${PG_MAJOR} = [\"pgrx/pg${PG_MAJOR}\", \"pgrx-tests/pg${PG_MAJOR}\"]" Cargo.toml; \
    grep -n "pg${PG_MAJOR}" Cargo.toml
RUN cd /tmp/pg_graphql && cargo pgrx package --pg-config "$(command -v pg_config)"

FROM postgres:19beta3
ARG PG_MAJOR
ARG PGVECTOR_TAG
ARG AGE_BRANCH
ARG PGGRAPHQL_TAG
ARG VAULT_TAG
RUN set -eux; \
    apt-get update; \
    apt-mark hold locales; \
    apt-get install -y --no-install-recommends \
      build-essential git ca-certificates postgresql-server-dev-${PG_MAJOR} \
      flex bison libreadline-dev zlib1g-dev libsodium-dev; \
    git clone --depth 1 --branch "${PGVECTOR_TAG}" https://github.com/pgvector/pgvector.git /tmp/pgvector; \
    cd /tmp/pgvector; make clean; make OPTFLAGS=""; make install; \
    mkdir -p /usr/share/doc/pgvector; cp LICENSE README.md /usr/share/doc/pgvector/; \
    cd /; rm -rf /tmp/pgvector; \
    git clone --depth 1 --branch "${AGE_BRANCH}" https://github.com/apache/age.git /tmp/age; \
    cd /tmp/age; make PG_CONFIG="$(command -v pg_config)"; make PG_CONFIG="$(command -v pg_config)" install; \
    mkdir -p /usr/share/doc/apache-age; cp LICENSE /usr/share/doc/apache-age/ || true; \
    cd /; rm -rf /tmp/age; \
    git clone --depth 1 --branch "${VAULT_TAG}" https://github.com/supabase/vault.git /tmp/vault; \
    cd /tmp/vault; make; make install; \
    cd /; rm -rf /tmp/vault; \
    apt-mark manual libsodium23; \
    apt-get purge -y build-essential git postgresql-server-dev-${PG_MAJOR} flex bison libsodium-dev; \
    apt-get autoremove -y; \
    apt-mark unhold locales; \
    rm -rf /var/lib/apt/lists/*
RUN <<'EOS'
set -euo pipefail
dir="$(pg_config --sharedir)/extension"
mkdir -p "$dir"
cat > "$dir/pgsodium_getkey" <<'KEY'
#!/bin/bash
set -euo pipefail
key_file="${PGDATA:-/var/lib/postgresql/data}/vault_root.key"
if [ ! -f "$key_file" ]; then
  (umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$key_file")
fi
cat "$key_file"
KEY
chmod 755 "$dir/pgsodium_getkey"
EOS
COPY --from=pggraphql-builder /tmp/pg_graphql/target/release/pg_graphql-pg${PG_MAJOR}/usr/share/postgresql/${PG_MAJOR}/extension/pg_graphql.control /usr/share/postgresql/${PG_MAJOR}/extension/
COPY --from=pggraphql-builder /tmp/pg_graphql/target/release/pg_graphql-pg${PG_MAJOR}/usr/share/postgresql/${PG_MAJOR}/extension/pg_graphql--1.6.2.sql /usr/share/postgresql/${PG_MAJOR}/extension/
COPY --from=pggraphql-builder /tmp/pg_graphql/target/release/pg_graphql-pg${PG_MAJOR}/usr/lib/postgresql/${PG_MAJOR}/lib/pg_graphql.so /usr/lib/postgresql/${PG_MAJOR}/lib/

# Apache AGE and supabase_vault must be preloaded when the server starts.
# That is not written into postgresql.conf: Rez passes
#   -c shared_preload_libraries=age,supabase_vault
# after the image name when it runs the container. pg_graphql needs no
# preloading; the schema bootstrap creates it.
)DOCKER";
  // In the text above, libsodium23 is marked manual before the purge, because autoremove could
  // otherwise drop it once libsodium-dev is gone. The key script creates its file only when none
  // exists, under umask 077 in a subshell: 32 bytes become 64 hexadecimal digits once tr has
  // removed the spaces and line breaks that od prints. Later calls print the same file, so
  // existing data keeps its key.
  return kText;
}

// The run command in this text has to keep matching the recipe: PGDATA and the volume mount name
// the same folder, which is what puts the key file into the volume.
std::string_view next_readme() {
  // The version table repeats the recipe's arguments, for instance v0.8.6 for PGVECTOR_TAG and
  // 0.19.2 for PGRX_VERSION, and nothing here compares the two. The run command maps port 5433 on
  // the loopback address to 5432 in the container. What follows the image name is passed on to the
  // server, which is how age and supabase_vault get preloaded.
  static constexpr std::string_view kText = R"MD(# rez-postgres-next:19

A parallel, non-production Postgres that Rez runs beside the `current` database
(`rez-postgres`) to try a newer server before moving the data to it.

| Component | Version |
|---|---|
| PostgreSQL | 19beta3 on Debian trixie |
| pgvector | v0.8.6 |
| Apache AGE | branch PG19 |
| pg_graphql | v1.6.2, patched for 19, built with its extension build framework 0.19.2 |
| supabase_vault | v0.3.1 |

## The vault's root key

supabase_vault asks `pgsodium_getkey` for its root key. The script keeps the key
in `vault_root.key` inside the data folder: 32 random bytes written as 64
hexadecimal characters, readable by its owner only. It lives in the volume, so a
rebuilt image keeps using the same key.

## Building and running by hand

    docker build -t rez-postgres-next:19 .
    docker run -d --name rez-postgres-next --restart unless-stopped \
      -p 127.0.0.1:5433:5432 --env-file postgres.env \
      -e POSTGRES_USER=rez -e POSTGRES_DB=rez -e PGDATA=/var/lib/postgresql/data \
      -v rez-postgres-next-data:/var/lib/postgresql/data \
      rez-postgres-next:19 -c shared_preload_libraries=age,supabase_vault

where `postgres.env` holds the line `POSTGRES_PASSWORD=...` (keep it private).

## Using the extensions

    create extension if not exists vector;
    select '[1,2,3]'::vector <-> '[3,2,1]'::vector;

    create extension if not exists age;
    load 'age';
    set search_path = ag_catalog, "$user", public;
    select create_graph('demo');

    create extension if not exists pg_graphql;
    select graphql.resolve('{ __typename }');

    create extension if not exists supabase_vault cascade;
    select vault.create_secret('value', 'name');

## Clean-up

The build tools and headers are removed after the extensions are installed;
only the runtime libraries (among them libsodium) stay.

## Rebuilding

Rez never removes or recreates this container. To rebuild the image and keep
the data: `docker rm -f rez-postgres-next`, rebuild the image, and run it again
with the same volume `rez-postgres-next-data`.
)MD";
  return kText;
}

}  // namespace rez::provision
