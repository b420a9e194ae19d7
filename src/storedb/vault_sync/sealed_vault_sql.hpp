#pragma once
// Debian has no supabase_vault: a schema of its names and signatures stands
// in for it on the tests' real server, keeping each secret sealed with
// pgcrypto as the extension keeps it encrypted, so a value in the clear
// anywhere in the database is the sync's fault. Test code only.
namespace rez::testing {

inline constexpr const char* kSealedVaultSql = R"SQL(
create extension if not exists pgcrypto;
create schema vault;
create table vault.secrets (id uuid primary key default gen_random_uuid(), name text unique, secret bytea,
                            description text);
create view vault.decrypted_secrets as
  select id, name, pgp_sym_decrypt(secret, 'stand-in key') as decrypted_secret, description from vault.secrets;
create function vault.create_secret(new_secret text, new_name text default null, new_description text default '',
                                    new_key_id uuid default null) returns uuid language sql as $$
  insert into vault.secrets (name, secret, description)
  values (new_name, pgp_sym_encrypt(new_secret, 'stand-in key'), new_description) returning id $$;
create function vault.update_secret(secret_id uuid, new_secret text default null, new_name text default null,
                                    new_description text default null, new_key_id uuid default null)
  returns void language sql as $$
  update vault.secrets set secret = coalesce(pgp_sym_encrypt(new_secret, 'stand-in key'), secret),
    name = coalesce(new_name, name), description = coalesce(new_description, description) where id = secret_id $$;
)SQL";

}  // namespace rez::testing
