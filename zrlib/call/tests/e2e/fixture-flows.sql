-- The telephony of the call-flow tests (FlowE2eTest.cpp), beside fixture.sql's and independent of
-- its port 1: plain SQL, with @SIP5@, @SIP6@, @RTP5@ and @RTP6@ replaced by free loopback UDP
-- ports (the SIP ports and the first of 40 RTP ports each) before it runs as one statement list.
--
-- SIP port 5: the callers and the forwarding, forking and transfer users, all stations on it.
--   250 caller (HOLD YES)   251 CFU to 252   252 plain   253 CFNA 5000 to 252   254 CFEC to 252
--   255 CFU to 256, 256 CFU to 255 (a loop)  257 one user with two stations, 257 and 258
--   259 plain   262 caller (HOLD NO)
-- SIP port 6: admission limited to one external call at a time (CacExtCount 1); users 260, 261.
-- Port 5 routes outgoing calls through the router "flows": one row per user number, nothing after
-- it; anything else to the default, DISABLED.
begin;
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 1114112, v, t.Id from NET_INTERFACE_ADDR_TYPE t, (values (5), (6)) x(v) where t.Name = 'e2e loopback';
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (5, 'sip5', -1, 13), (6, 'sip6', -1, 13);
insert into MEDIA_RTP_PROFILE (Name, Type, Quality) values ('flows', 0, 0);
insert into MEDIA_RTP_PROFILE_CODEC (ProfileId, Priority, PayloadType, Codec)
  select p.Id, x.pri, x.pt, x.codec from MEDIA_RTP_PROFILE p, (values (20, 8, 1), (30, 0, 0), (10, 101, 11)) x(pri, pt, codec)
  where p.Name = 'flows';
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId)
  select v, p.Id from MEDIA_RTP_PROFILE p, (values (5), (6)) x(v) where p.Name = 'flows';
insert into MEDIA_RTP_INTERFACE (VirtAddr, UdpFrom, UdpTo, NatMethod)
  values (5, @RTP5@, @RTP5@ + 39, 0), (6, @RTP6@, @RTP6@ + 39, 0);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 2, i.Id, t.Id from MEDIA_RTP_INTERFACE i, NET_INTERFACE_ADDR_TYPE t
  where i.VirtAddr in (5, 6) and t.Name = 'e2e loopback';
insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Registrar_Enable)
  values (5, @SIP5@, false, true), (6, @SIP6@, false, true);

-- Every station authenticates as its number with the password "e2e-secret".
insert into SIP_STACK_USERS (Type, Port, UserInfo)
  select 0, 5, n from unnest(array['250', '251', '252', '253', '254', '255', '256', '257', '258', '259', '262']) n
  union all select 0, 6, n from unnest(array['260', '261']) n;
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port in (5, 6) and Type = 0;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select s.Id, 0, md5(s.Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((s.Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port in (5, 6);

insert into CCT_USERS (Name, InternalNumber)
  select 'U' || n, n from unnest(array['250', '251', '252', '253', '254', '255', '256', '257', '259', '260', '261', '262']) n;
-- A station is its port's terminal of the SIP user: a call it makes is the user's call (its
-- properties, such as HOLD, apply).
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Contact_Scheme, Contact_PInfo)
  select 'S' || n, u.Id, true, t.Port, t.Id, 0, n
  from unnest(array['250', '251', '252', '253', '254', '255', '256', '257', '259', '260', '261', '262']) n
  join CCT_USERS u on u.Name = 'U' || n join SIP_STACK_USERS t on t.UserInfo = n and t.Port in (5, 6);
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Contact_Scheme, Contact_PInfo)
  select 'S258', u.Id, true, 5, t.Id, 0, '258' from CCT_USERS u join SIP_STACK_USERS t on t.UserInfo = '258' and t.Port = 5
  where u.Name = 'U257';

-- Each user's own properties, flags NO 1, YES 2; destinations {3, user}.
with p as (insert into CCT_PROPERTIES (Flags_Hold) values (2) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U250';
with p as (insert into CCT_PROPERTIES (Flags_Hold) values (1) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U262';
with p as (insert into CCT_PROPERTIES (CFUDest_Type, CFUDest_Id) values (3, (select Id from CCT_USERS where Name = 'U252')) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U251';
with p as (insert into CCT_PROPERTIES (CFNADest_Type, CFNADest_Id, CFNATimeout) values (3, (select Id from CCT_USERS where Name = 'U252'), 5000) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U253';
with p as (insert into CCT_PROPERTIES (CFECDest_Type, CFECDest_Id) values (3, (select Id from CCT_USERS where Name = 'U252')) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U254';
with p as (insert into CCT_PROPERTIES (CFUDest_Type, CFUDest_Id) values (3, (select Id from CCT_USERS where Name = 'U256')) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U255';
with p as (insert into CCT_PROPERTIES (CFUDest_Type, CFUDest_Id) values (3, (select Id from CCT_USERS where Name = 'U255')) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U256';

insert into CCT_ROUTERS (Name, RouterType, DefaultDest_Type, DefaultDest_Id) values ('flows', 0, 1, 0);
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, u.InternalNumber, 0, 1, 3, u.Id, -1 from CCT_ROUTERS r join CCT_USERS u
    on u.InternalNumber in ('251', '252', '253', '254', '255', '256', '257', '259', '260', '261')
  where r.Name = 'flows';
insert into CCT_PROPERTIES (OutDest_Type, OutDest_Id) select 8, Id from CCT_ROUTERS where Name = 'flows';
insert into CCT_PORTS (Id, PropertiesId)
  select 5, max(p.Id) from CCT_PROPERTIES p join CCT_ROUTERS r on p.OutDest_Type = 8 and p.OutDest_Id = r.Id
  where r.Name = 'flows';
insert into CCT_PORTS (Id, Pars_CacExtCount) values (6, 1);
commit;
