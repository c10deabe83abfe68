-- The routers of the end-to-end calls (RouterE2eTest.cpp), beside fixture.sql's and
-- fixture-ring.sql's rows. Four addresses on port 1 without a user, each one sipp station
-- (digest password "e2e-secret"): "00789" and "56789", which take calls the complex router sends
-- out through port 1, "00019", the trunk side of a number row that rewrites what it sends out, and
-- "0301234", the outside party of the AutoCLIP calls.
-- The called-number router "out" gets the rows "5" (any digits after it) to a complex router whose
-- one record, {called prefix "56[2]9", called number "00[P3-]"}, goes out through port 1 and whose
-- default is U203; "030" (any digits after it) out through port 1; "031" to port 780, a port of
-- configuration only whose incoming router is the AutoCLIP router "e2e ac" (LAST_ONE, default
-- U204). The AutoCLIP parameters "e2e ac" store answered and unanswered calls for 5 s; RouterE2eTest
-- gives them to U200 and the router to port 1 for its one test. One psql run, no variables.
begin;
insert into SIP_STACK_USERS (Type, Port, UserInfo) values (0, 1, '00789'), (0, 1, '56789'), (0, 1, '00019'), (0, 1, '0301234');
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS
  where Port = 1 and Type = 0 and UserInfo in ('00789', '56789', '00019', '0301234');
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select Id, 0, md5(Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS where Owner_Type = 1114112 and Login in ('00789', '56789', '00019', '0301234');

insert into CCT_COMPLEX_ROUTERS (CmpFlags_Called_Prefix, ChangeFlags_Called_Format, DefaultDest_Type, DefaultDest_Id)
  select true, true, 3, Id from CCT_USERS where Name = 'U203';
insert into CCT_COMPLEX_ROUTERS_RECORDS (ComplexRouterId, Dest_Type, Dest_Id, pCmpCalledPrefix, pChangeCalledInfo)
  select max(Id), 5, 1, '56[2]9', '00[P3-]' from CCT_COMPLEX_ROUTERS;

insert into CCT_AC_PARAMS (Name, TimeOut, StoreType) values ('e2e ac', 5000, 2);
insert into CCT_AC_ROUTERS (Name, Strategy, DefaultDest_Type, DefaultDest_Id)
  select 'e2e ac', 2, 3, Id from CCT_USERS where Name = 'U204';
insert into CCT_PROPERTIES (InDest_Type, InDest_Id) select 2, Id from CCT_AC_ROUTERS where Name = 'e2e ac';
insert into CCT_PORTS (Id, PropertiesId) select 780, max(Id) from CCT_PROPERTIES;

insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '5', -1, 20, 22, (select max(Id) from CCT_COMPLEX_ROUTERS), -1 from CCT_ROUTERS r
  where r.Name = 'out';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '030', -1, 21, 5, 1, -1 from CCT_ROUTERS r where r.Name = 'out';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '031', 0, 22, 5, 780, -1 from CCT_ROUTERS r where r.Name = 'out';
commit;
