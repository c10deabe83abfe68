-- The telephony of the end-to-end ACD calls, loaded by AcdE2eTest once the server runs. Its
-- placeholders: @VADDR@ the SIP port's virtual address, @SIP_PORT@ its UDP port, @RTP_FROM@ and
-- @RTP_TO@ its RTP range. Plain SQL (no psql meta-commands): it goes to the server as one list.
-- A SIP port of its own (registrar on, digest credentials), bound to fixture.sql's loopback address
-- type, with port 1's media profile. Callers U400-U404 ("400"-"404"); members U11-U14 (user ids
-- 11-14, numbers "711"-"714", ONLINE with no active profile, so Status is their presence; U14 is in
-- no group here, it is the benchmark's fourth member); every user has one station on the port, its
-- SIP user as terminal. The port's router "acd-out": "700" to ACD group 7 (LINEAR,
-- NEXT_CALL_REJECT, WAIT_OPERATOR: members 11 and 12, priorities 1 and 2), "701" to ACD group 8
-- (CYCLIC: members 11, 12, 13), "702" to ACD group 9 (LINEAR, WAIT_OPERATOR: member 13 alone). No
-- group has a no-answer time or a rest. "715" goes to U15, whose own queue takes one waiting call.
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (@VADDR@, 'acd@VADDR@', -1, 13);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 1114112, @VADDR@, Id from NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback';
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) select @VADDR@, Id from MEDIA_RTP_PROFILE where Name = 'e2e';
insert into MEDIA_RTP_INTERFACE (VirtAddr, UdpFrom, UdpTo, NatMethod) values (@VADDR@, @RTP_FROM@, @RTP_TO@, 0);
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId)
  select 2, (select max(Id) from MEDIA_RTP_INTERFACE where VirtAddr = @VADDR@), Id
  from NET_INTERFACE_ADDR_TYPE where Name = 'e2e loopback';
insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Registrar_Enable) values (@VADDR@, @SIP_PORT@, false, true);
insert into SIP_STACK_USERS (Type, Port, UserInfo)
  values (0, @VADDR@, '400'), (0, @VADDR@, '401'), (0, @VADDR@, '402'), (0, @VADDR@, '403'), (0, @VADDR@, '404'),
         (0, @VADDR@, '711'), (0, @VADDR@, '712'), (0, @VADDR@, '713'), (0, @VADDR@, '714'),
         (0, @VADDR@, '715');
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = @VADDR@ and Type = 0;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select s.Id, 0, md5(s.Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((s.Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS s join SIP_STACK_USERS u on u.Id = s.Owner_Id
  where s.Owner_Type = 1114112 and u.Port = @VADDR@;
insert into CCT_USERS (Id, Name, InternalNumber, Status, ActiveProfileId)
  values (11, 'U11', '711', 0, -1), (12, 'U12', '712', 0, -1), (13, 'U13', '713', 0, -1),
         (14, 'U14', '714', 0, -1), (15, 'U15', '715', 0, -1);
-- U15 lets one call wait in its queue (QUEUE and QUEUE_ALERT YES, 1 item, 8000 ms at most).
insert into CCT_PROPERTIES (Flags_Queue, Flags_Queue_Alert, QueueMaxItems, QueueMaxTime) values (2, 2, 1, 8000);
update CCT_USERS set PropertiesId = (select max(Id) from CCT_PROPERTIES) where Id = 15;
-- The explicit ids above must not meet the sequence's values: it moves past them before the callers
-- take theirs (earlier tests of the binary have made users of their own).
select setval(pg_get_serial_sequence('cct_users', 'id'), greatest(100, (select max(Id) from CCT_USERS)));
insert into CCT_USERS (Name, InternalNumber)
  values ('U400', '400'), ('U401', '401'), ('U402', '402'), ('U403', '403'), ('U404', '404');
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Owner_TerminalId, Owner_Order, Contact_Scheme,
                          Contact_PInfo)
  select 'S' || c.InternalNumber, c.Id, true, @VADDR@, s.Id, 0, 0, c.InternalNumber
  from CCT_USERS c join SIP_STACK_USERS s on s.Port = @VADDR@ and s.UserInfo = c.InternalNumber;
insert into CCT_ACD_GROUPS (Id, Name, AllocStrategy, Flags_Next_Call_Reject, Flags_Wait_Operator, TryTimeOut,
                            DefaultDest_Type, DefaultDest_Id)
  values (7, 'acd linear', 0, true, true, 0, 1, 0), (8, 'acd cyclic', 1, false, false, 0, 1, 0),
         (9, 'acd one', 0, false, true, 0, 1, 0);
select setval(pg_get_serial_sequence('cct_acd_groups', 'id'), greatest(100, (select max(Id) from CCT_ACD_GROUPS)));
insert into CCT_ACD_GROUPS_RECORDS (AcdGroupId, UserId, Priority, Flags_Active)
  values (7, 11, 1, true), (7, 12, 2, true), (8, 11, 1, true), (8, 12, 2, true), (8, 13, 3, true),
         (9, 13, 1, true);
insert into CCT_ROUTERS (Name, RouterType, DefaultDest_Type, DefaultDest_Id) values ('acd-out', 0, 1, 0);
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select r.Id, n.Num, 0, n.Pri, 35, n.Grp, -1 from CCT_ROUTERS r,
    (values ('700', 1, 7), ('701', 2, 8), ('702', 3, 9)) as n(Num, Pri, Grp)
  where r.Name = 'acd-out';
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  select Id, '715', 0, 4, 3, 15, -1 from CCT_ROUTERS where Name = 'acd-out';
insert into CCT_PROPERTIES (OutDest_Type, OutDest_Id) select 8, Id from CCT_ROUTERS where Name = 'acd-out';
insert into CCT_PORTS (Id, PropertiesId) values (@VADDR@, (select max(Id) from CCT_PROPERTIES));
