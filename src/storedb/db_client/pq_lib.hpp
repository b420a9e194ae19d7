#pragma once
// libpq, opened at its first use (service/dynlib): the functions the
// database client calls. Its header stays for the types and constants.
#include <libpq-fe.h>

#include "base/result/result.hpp"

namespace rez::db {

struct PqApi {
  decltype(&::PQclear) clear;
  decltype(&::PQcmdTuples) cmdTuples;
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQdescribePrepared) describePrepared;
  decltype(&::PQencryptPasswordConn) encryptPasswordConn;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQescapeIdentifier) escapeIdentifier;
  decltype(&::PQescapeLiteral) escapeLiteral;
  decltype(&::PQexec) exec;
  decltype(&::PQexecParams) execParams;
  decltype(&::PQexecPrepared) execPrepared;
  decltype(&::PQfinish) finish;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQftype) ftype;
  decltype(&::PQgetCopyData) getCopyData;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQnfields) nfields;
  decltype(&::PQnparams) nparams;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQparamtype) paramtype;
  decltype(&::PQprepare) prepare;
  decltype(&::PQputCopyData) putCopyData;
  decltype(&::PQputCopyEnd) putCopyEnd;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQsocket) socket;
  decltype(&::PQstatus) status;
  decltype(&::PQtransactionStatus) transactionStatus;
  decltype(&::PQunescapeBytea) unescapeBytea;
};

// The library, opened once for the process; the failure names what was
// missing. Every way to a connection or a parsed address asks it first.
Result<const PqApi*> pq_lib();

// The table once `pq_lib()` answered it: for the code that holds a
// connection, a result or options the library made.
const PqApi& pq();

}  // namespace rez::db
