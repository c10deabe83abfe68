-- The telephony of the end-to-end calls. psql variables: sip_port, the SIP port's UDP port;
-- rtp_from and rtp_to, its RTP range.
-- SIP port 1 on loopback UDP only, registrar on, digest credentials asked (the port's default).
-- Users U200 and U201, each with one station on port 1 numbered like the user. Port 1 routes
-- outgoing calls through a called-number router: "201" (nothing after it) and "21" with any digits
-- after it to U201, anything else to the router's default, DISABLED.
begin;
-- The SIP port listens on the node's loopback address only: an address type holding it, bound to
-- the port (object type 0x110000, the SIP stack's).
insert into NET_INTERFACE_ADDR_TYPE (Name) values ('e2e loopback') returning Id as addrtype \gset
insert into NET_INTERFACE_ADDR_ASSIGN (NodeId, AddrTypeId, AddrId)
  select NodeId, :addrtype, Id from NET_INTERFACE_ADDR where IpAddr = '127.0.0.1';
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) values (1114112, 1, :addrtype);
insert into PS_VIRT_ADDR (VirtAddr, Name, PhysAddr, StackId) values (1, 'sip1', -1, 13);
-- Its media: PCMA, PCMU and telephone-event, RTP on loopback in rtp_from..rtp_to.
insert into MEDIA_RTP_PROFILE (Name, Type, Quality) values ('e2e', 0, 0) returning Id as profile \gset
insert into MEDIA_RTP_PROFILE_CODEC (ProfileId, Priority, PayloadType, Codec)
  values (:profile, 20, 8, 1), (:profile, 30, 0, 0), (:profile, 10, 101, 11);
insert into MEDIA_RTP_PORT (VirtAddr, ProfileId) values (1, :profile);
insert into MEDIA_RTP_INTERFACE (VirtAddr, UdpFrom, UdpTo, NatMethod)
  values (1, :rtp_from, :rtp_to, 0) returning Id as rtpitf \gset
insert into NET_INTERFACE_BIND (ObjectType, ObjectId, AddrTypeId) values (2, :rtpitf, :addrtype);
insert into SIP_STACK_CFG (Port, Udp_Port, Tcp_Enable, Registrar_Enable) values (1, :sip_port, false, true);
-- Each station authenticates as its number with the password "e2e-secret" (digest, realm 0): the
-- verified user is the caller an incoming call belongs to.
insert into SIP_STACK_USERS (Type, Port, UserInfo) values (0, 1, '200'), (0, 1, '201');
insert into SEC_USERS (Login, Owner_Type, Owner_Id)
  select UserInfo, 1114112, Id from SIP_STACK_USERS where Port = 1 and Type = 0;
-- Realm 0 is the one the server makes when it first needs it, which a slow start may not have
-- reached yet: made here the same way.
insert into SEC_DIGEST_REALMS (Id, Realm, Owner_Type, Owner_Id) values (0, 'ZrLibRealm', 0, 0)
  on conflict do nothing;
insert into SEC_USERS_DIGEST_HASH (UserId, RealmId, Hash, Sha_256)
  select Id, 0, md5(Login || ':ZrLibRealm:e2e-secret'),
         encode(sha256((Login || ':ZrLibRealm:e2e-secret')::bytea), 'hex')
  from SEC_USERS where Owner_Type = 1114112;

insert into CCT_USERS (Name, InternalNumber) values ('U200', '200') returning Id as u200 \gset
insert into CCT_USERS (Name, InternalNumber) values ('U201', '201') returning Id as u201 \gset
insert into CCT_ROUTERS (Name, RouterType, DefaultDest_Type, DefaultDest_Id)
  values ('out', 0, 1, 0) returning Id as router \gset
insert into CCT_ROUTERS_NUMBER (RouterId, PrefixNum, DigitsAfter, Priority, Dest_Type, Dest_Id, Tone)
  values (:router, '201', 0, 1, 3, :u201, -1), (:router, '21', -1, 2, 3, :u201, -1);
insert into CCT_PROPERTIES (OutDest_Type, OutDest_Id) values (8, :router) returning Id as outprops \gset
insert into CCT_PORTS (Id, PropertiesId) values (1, :outprops);
insert into CCT_STATIONS (Name, UserId, Active, Owner_PortId, Contact_Scheme, Contact_PInfo)
  values ('S200', :u200, true, 1, 0, '200'), ('S201', :u201, true, 1, 0, '201');
commit;
