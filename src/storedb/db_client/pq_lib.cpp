/*
 * Binds libpq at run time: pq_fill pairs the name of each exported function with its slot in
 * PqApi, and a lazy holder resolves the pairs against the shared library. Callers go through
 * pq_lib first, since it can report failure, and use pq for the calls that follow.
 */
#include "storedb/db_client/pq_lib.hpp"

#include "service/dynlib/dynlib.hpp"

namespace rez::db {

namespace {

// A function added to PqApi needs its entry here too, or its slot is never bound.
std::vector<dynlib::Entry> pq_fill(PqApi& a) {
  using dynlib::entry;
  return {entry("PQclear", a.clear),
          entry("PQcmdTuples", a.cmdTuples),
          entry("PQconnectdbParams", a.connectdbParams),
          entry("PQconninfoFree", a.conninfoFree),
          entry("PQconninfoParse", a.conninfoParse),
          entry("PQdescribePrepared", a.describePrepared),
          entry("PQencryptPasswordConn", a.encryptPasswordConn),
          entry("PQerrorMessage", a.errorMessage),
          entry("PQescapeIdentifier", a.escapeIdentifier),
          entry("PQescapeLiteral", a.escapeLiteral),
          entry("PQexec", a.exec),
          entry("PQexecParams", a.execParams),
          entry("PQexecPrepared", a.execPrepared),
          entry("PQfinish", a.finish),
          entry("PQfreemem", a.freemem),
          entry("PQftype", a.ftype),
          entry("PQgetCopyData", a.getCopyData),
          entry("PQgetResult", a.getResult),
          entry("PQgetisnull", a.getisnull),
          entry("PQgetlength", a.getlength),
          entry("PQgetvalue", a.getvalue),
          entry("PQnfields", a.nfields),
          entry("PQnparams", a.nparams),
          entry("PQntuples", a.ntuples),
          entry("PQparamtype", a.paramtype),
          entry("PQprepare", a.prepare),
          entry("PQputCopyData", a.putCopyData),
          entry("PQputCopyEnd", a.putCopyEnd),
          entry("PQresultErrorField", a.resultErrorField),
          entry("PQresultErrorMessage", a.resultErrorMessage),
          entry("PQresultStatus", a.resultStatus),
          entry("PQsetNoticeProcessor", a.setNoticeProcessor),
          entry("PQsocket", a.socket),
          entry("PQstatus", a.status),
          entry("PQtransactionStatus", a.transactionStatus),
          entry("PQunescapeBytea", a.unescapeBytea)};
}

}  // namespace

Result<const PqApi*> pq_lib() {
  // The function-local static is built once, even when several threads arrive together.
  static dynlib::Lazy<PqApi> lib("libpq.so.5", &pq_fill);
  return lib.get();
}

// The first star unwraps the Result without checking it and the second follows the pointer, so
// pq_lib must already have succeeded.
const PqApi& pq() { return **pq_lib(); }

}  // namespace rez::db
