-- The group destinations of the end-to-end calls (RingE2eTest.cpp), beside fixture.sql's rows:
-- stations 202, 203 and 204 (users U202-U204 on port 1, digest password "e2e-secret") and the
-- called-number router's rows "300" to a ring group of the three, "301" to a linear bundle of the
-- three (4000 ms each) with U200 as its default, and "302" to a ring table [ROUT U202, WAIT 5000,
-- ROUT U203], "303" to a cyclic bundle of the three, "304" to a set [U202 under the scheduler
-- "e2e day" (not started, Negative: in force), U203] and "305" to a switch router (active parameter
-- "day": U202, "night": U203). One psql run, no variables, so the harness's "sql" command loads it.
begin;
insert into SIP_STACK_USERS (Type, Port, UserInfo) values (0, 1, '202'), (0, 1, '203'), (0, 1, '204');
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = 1 and Type = 0 and UserInfo in ('202', '203', '204');
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select Id, 0, md5(Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS where Owner_Type = 1114112 and Login in ('202', '203', '204');
insert into CCT_USERS (Name, InternalNumber) values ('U202', '202'), ('U203', '203'), ('U204', '204');
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Contact_Scheme, Contact_PInfo)
  select 'S' || InternalNumber, Id, true, 1, 0, InternalNumber from CCT_USERS
  where Name in ('U202', 'U203', 'U204');

insert into CCT_RING_GROUPS (Name) values ('e2e ring');
insert into CCT_RING_GROUPS_RECORDS (RingGroupId, Dest_Type, Dest_Id)
  select g.Id, 3, u.Id from CCT_RING_GROUPS g, CCT_USERS u
  where g.Name = 'e2e ring' and u.Name in ('U202', 'U203', 'U204') order by u.Name;
insert into CCT_BUNDLES (Name, AllocStrategy, Flags_Next_No_Answer, NoAnswerTimeOut, DefaultDest_Type, DefaultDest_Id)
  select 'e2e bundle', 0, true, 4000, 3, Id from CCT_USERS where Name = 'U200';
insert into CCT_BUNDLES_RECORDS (BundleId, Priority, Dest_Type, Dest_Id)
  select b.Id, u.InternalNumber::int, 3, u.Id from CCT_BUNDLES b, CCT_USERS u
  where b.Name = 'e2e bundle' and u.Name in ('U202', 'U203', 'U204');
insert into CCT_RING_TABS (Name) values ('e2e table');
insert into CCT_RING_TABS_RECORDS (RingTabId, Command, Dest_Type, Dest_Id, Par1)
  select t.Id, 1, 3, u.Id, 0 from CCT_RING_TABS t, CCT_USERS u where t.Name = 'e2e table' and u.Name = 'U202';
insert into CCT_RING_TABS_RECORDS (RingTabId, Command, Dest_Type, Dest_Id, Par1)
  select Id, 5, 0, 0, 5000 from CCT_RING_TABS where Name = 'e2e table';
insert into CCT_RING_TABS_RECORDS (RingTabId, Command, Dest_Type, Dest_Id, Par1)
  select t.Id, 1, 3, u.Id, 0 from CCT_RING_TABS t, CCT_USERS u where t.Name = 'e2e table' and u.Name = 'U203';
insert into CCT_BUNDLES (Name, AllocStrategy, DefaultDest_Type, DefaultDest_Id) values ('e2e cyclic', 1, 1, 0);
insert into CCT_BUNDLES_RECORDS (BundleId, Priority, Dest_Type, Dest_Id)
  select b.Id, u.InternalNumber::int, 3, u.Id from CCT_BUNDLES b, CCT_USERS u
  where b.Name = 'e2e cyclic' and u.Name in ('U202', 'U203', 'U204');
insert into DB_ITF_SCHEDULERS (Name, Started, Negative) values ('e2e day', false, true);
insert into CCT_SETS (Name) values ('e2e set');
insert into CCT_SETS_RECORDS (SetId, TimeCond, Dest_Type, Dest_Id)
  select s.Id, d.Id, 3, u.Id from CCT_SETS s, DB_ITF_SCHEDULERS d, CCT_USERS u
  where s.Name = 'e2e set' and d.Name = 'e2e day' and u.Name = 'U202';
insert into CCT_SETS_RECORDS (SetId, Dest_Type, Dest_Id)
  select s.Id, 3, u.Id from CCT_SETS s, CCT_USERS u where s.Name = 'e2e set' and u.Name = 'U203';
insert into CCT_SWITCH_ROUTERS (pActPar, DefaultDest_Type, DefaultDest_Id) values ('day', 1, 0);
insert into CCT_SWITCH_ROUTERS_RECORDS (RouterId, pPar, Dest_Type, Dest_Id)
  select (select max(Id) from CCT_SWITCH_ROUTERS), case when Name = 'U202' then 'day' else 'night' end, 3, Id
  from CCT_USERS where Name in ('U202', 'U203');

insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '300', 0, 10, 6, g.Id, -1 from CCT_ROUTERS r, CCT_RING_GROUPS g
  where r.Name = 'out' and g.Name = 'e2e ring';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '301', 0, 11, 7, b.Id, -1 from CCT_ROUTERS r, CCT_BUNDLES b
  where r.Name = 'out' and b.Name = 'e2e bundle';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '302', 0, 12, 10, t.Id, -1 from CCT_ROUTERS r, CCT_RING_TABS t
  where r.Name = 'out' and t.Name = 'e2e table';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '303', 0, 13, 7, b.Id, -1 from CCT_ROUTERS r, CCT_BUNDLES b
  where r.Name = 'out' and b.Name = 'e2e cyclic';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '304', 0, 14, 27, t.Id, -1 from CCT_ROUTERS r, CCT_SETS t
  where r.Name = 'out' and t.Name = 'e2e set';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, '305', 0, 15, 34, (select max(Id) from CCT_SWITCH_ROUTERS), -1 from CCT_ROUTERS r
  where r.Name = 'out';
commit;
