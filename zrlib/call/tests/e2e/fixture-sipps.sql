-- The telephony of the SIP call checks (SipPsE2eTest.cpp), beside the other fixtures and independent
-- of their ports: plain SQL, with @SIP9@ and @RTP9@ replaced by free loopback UDP ports (the SIP
-- port and the first of 40 RTP ports) before it runs as one statement list.
--
-- SIP port 9 (UDP, registrar on, digest credentials), every user a station of its own:
--   270 caller (HOLD YES)   271 plain   272 takes an INVITE without offer (Sdp_GiveOffer 0)
--   273 never registers (no fake alerting)
--   274 fake alerting for 20 s, registers while the caller hears it
--   275 fake alerting for 3 s, never registers
--   276 caller (HOLD NO)
--   277 one user with two stations, 277 and 2777
--   278 a station whose number is no SIP user of the port
--   280, 281 the stations of baresip (caller and auto-answering callee)
-- Port 9 routes each of those numbers to its user, anything else to the default, DISABLED.
begin;
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 1114112, 9, t.Id from NET_INTERFACE_ADDR_TYPE t where t.Name = 'e2e loopback';
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (9, 'sip9', -1, 13);
insert into MEDIA_RTP_PROFILE (Name, Type, Quality) values ('sipps', 0, 0);
insert into MEDIA_RTP_PROFILE_CODEC (ProfileId, Priority, PayloadType, Codec)
  select p.Id, x.pri, x.pt, x.codec from MEDIA_RTP_PROFILE p, (values (20, 8, 1), (30, 0, 0), (10, 101, 11)) x(pri, pt, codec)
  where p.Name = 'sipps';
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select 9, p.Id from MEDIA_RTP_PROFILE p where p.Name = 'sipps';
insert into MEDIA_RTP_INTERFACE (VirtAddr, UdpFrom, UdpTo, NatMethod) values (9, @RTP9@, @RTP9@ + 39, 0);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 2, i.Id, t.Id from MEDIA_RTP_INTERFACE i, NET_INTERFACE_ADDR_TYPE t
  where i.VirtAddr = 9 and t.Name = 'e2e loopback';
insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Registrar_Enable) values (9, @SIP9@, false, true);

-- Every SIP user authenticates as its number with the password "e2e-secret".
insert into SIP_STACK_USERS (Type, Port, UserInfo)
  select 0, 9, n from unnest(array['270', '271', '272', '273', '274', '275', '276', '277', '2777', '280', '281']) n;
update SIP_STACK_USERS set Sdp_GiveOffer = 0 where Port = 9 and UserInfo = '272';
update SIP_STACK_USERS set FakeAlerting_Enable = 1, FakeAlerting_Tout = 20000 where Port = 9 and UserInfo = '274';
update SIP_STACK_USERS set FakeAlerting_Enable = 1, FakeAlerting_Tout = 3000 where Port = 9 and UserInfo = '275';
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = 9 and Type = 0;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select s.Id, 0, md5(s.Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((s.Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port = 9;

insert into CCT_USERS (Name, InternalNumber)
  select 'U' || n, n from unnest(array['270', '271', '272', '273', '274', '275', '276', '277', '278', '280', '281']) n;
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Contact_Scheme, Contact_PInfo)
  select 'S' || n, u.Id, true, 9, t.Id, 0, n
  from unnest(array['270', '271', '272', '273', '274', '275', '276', '277', '280', '281']) n
  join CCT_USERS u on u.Name = 'U' || n join SIP_STACK_USERS t on t.UserInfo = n and t.Port = 9;
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Contact_Scheme, Contact_PInfo)
  select 'S2777', u.Id, true, 9, t.Id, 0, '2777' from CCT_USERS u join SIP_STACK_USERS t on t.UserInfo = '2777' and t.Port = 9
  where u.Name = 'U277';
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Contact_Scheme, Contact_PInfo)
  select 'S278', u.Id, true, 9, 0, '278' from CCT_USERS u where u.Name = 'U278';
with p as (insert into CCT_PROPERTIES (Flags_Hold) values (2) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U270';
with p as (insert into CCT_PROPERTIES (Flags_Hold) values (1) returning Id)
  update CCT_USERS set PropertiesId = (select Id from p) where Name = 'U276';

insert into CCT_ROUTERS (Name, RouterType, DefaultDest_Type, DefaultDest_Id) values ('sipps', 0, 1, 0);
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, u.InternalNumber, 0, 1, 3, u.Id, -1 from CCT_ROUTERS r join CCT_USERS u
    on u.InternalNumber in ('270', '271', '272', '273', '274', '275', '277', '278', '281')
  where r.Name = 'sipps';
insert into CCT_PROPERTIES (OutDest_Type, OutDest_Id) select 8, Id from CCT_ROUTERS where Name = 'sipps';
insert into CCT_PORTS (Id, PropertiesId)
  select 9, max(p.Id) from CCT_PROPERTIES p join CCT_ROUTERS r on p.OutDest_Type = 8 and p.OutDest_Id = r.Id
  where r.Name = 'sipps';
commit;
