-- The benchmark's telephony on top of the end-to-end fixture: users 3000 .. 3000 + :count - 1 on
-- port 1, each a SIP user with the password "e2e-secret", a station numbered like the user and a
-- row of port 1's called-number router (the number, nothing after it). Each call of a run goes
-- from one of them to another, so no user is in two calls at once at the benchmark's rates.
-- Beside them the proxy's number table (kam_numbers) with the same numbers, for its one lookup per
-- INVITE.
begin;
create temporary table bench_numbers as
  select (3000 + g)::text as num from generate_series(0, :count - 1) g;
insert into SIP_STACK_USERS (Type, Port, UserInfo) select 0, 1, num from bench_numbers;
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = 1 and Type = 0
    and UserInfo in (select num from bench_numbers);
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select Id, 0, md5(Login || ':ZrLibRealm:e2e-secret'), encode(sha256((Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS where Owner_Type = 1114112 and Login in (select num from bench_numbers);
insert into CCT_USERS (Name, InternalNumber) select 'U' || num, num from bench_numbers;
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Contact_Scheme, Contact_PInfo)
  select 'S' || u.InternalNumber, u.Id, true, 1, 0, u.InternalNumber
  from CCT_USERS u where u.InternalNumber in (select num from bench_numbers);
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, u.InternalNumber, 0, 1, 3, u.Id, -1
  from CCT_USERS u, CCT_ROUTERS r where r.Name = 'out' and u.InternalNumber in (select num from bench_numbers);
create table kam_numbers (prefix text primary key, dest text not null);
insert into kam_numbers select num, 'sip:' || num || '@127.0.0.1' from bench_numbers;
commit;
